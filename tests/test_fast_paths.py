"""The runtime's fast paths are taken where their conditions hold, and not where one fails, with
the same result either way. The test build counts each path: the test-only module's, and each
module's own (its runtime is a copy of its own)."""
import json
import os
import subprocess
import sys

import pytest

from conftest import import_test_module

rt = import_test_module()


class Plain:
    def get(self):
        return "got"


class WithGetattribute(Plain):
    def __getattribute__(self, name):
        return object.__getattribute__(self, name)


class Text(str):
    pass


def taken(path, call, times=5):
    """How often `path` was taken in `times` calls (after a first call that learns), and the
    results of those calls."""
    call()
    before = rt.fast_paths()[path]
    results = [call() for _ in range(times)]
    return rt.fast_paths()[path] - before, results


def plain_with_value():
    p = Plain()
    p.value = 1
    return p


def with_dict_asked():
    p = plain_with_value()
    vars(p)  # the instance now has a dict of its own
    return p


def with_getattribute():
    p = WithGetattribute()
    p.value = 1
    return p


def on_class_too():
    class Shadowed(Plain):
        value = property(lambda self: 2)
    return Shadowed()


def with_dict_replaced():
    p = plain_with_value()
    p.__dict__ = {"value": 1}
    return p


def with_dict_deleted():
    p = plain_with_value()
    del p.__dict__  # the values it had are no longer the instance's
    p.value = 1
    return p


INSTANCES = {"plain": plain_with_value, "dict asked for": with_dict_asked, "__dict__ replaced": with_dict_replaced,
             "__dict__ deleted": with_dict_deleted, "own __getattribute__": with_getattribute,
             "a property on the class": on_class_too}


@pytest.mark.parametrize("kind", INSTANCES)
def test_instance_values_are_read_in_place_only_for_plain_instances(kind):
    obj = INSTANCES[kind]()
    fast = 5 if kind == "plain" else 0
    value = obj.value
    assert taken("instance_reads", lambda: rt.read_value(obj)) == (fast, [value] * 5)
    assert taken("instance_reads", lambda: rt.value_or_none(obj)) == (fast, [value] * 5)
    if kind != "a property on the class":
        assert taken("instance_writes", lambda: rt.write_value(obj, 7)) == (fast, [None] * 5)
        assert obj.value == 7 and vars(obj) == {"value": 7}


def instance_lacking_value(crowd=1):
    """An instance with only `other`, of a fresh class whose shared keys hold other and value (in
    that order, learnt as such by a write of value); made after `crowd` - 1 other instances."""
    class Fresh:
        pass
    made = [Fresh() for _ in range(crowd)]
    first, last = made[0], made[-1]
    first.other = 0
    rt.write_value(first, 0)
    last.other = 0
    return last


def lacking_value_dict_asked():
    p = instance_lacking_value()
    vars(p)  # a dict that shares the values (3.13) or holds them (3.11, 3.12)
    return p


# kind: (the instance, times the write is taken in place; None: as the version lays it out)
NEW_NAME = {"plain": lambda: (instance_lacking_value(), 1),
            "dict asked for": lambda: (lacking_value_dict_asked(), 0),
            # from 3.13 each new instance of a class leaves less room in its shared keys for
            # names to come: after 40, value finds none, and is kept in a dict of its own
            "no room left in the shared keys": lambda: (instance_lacking_value(crowd=40), None)}


@pytest.mark.parametrize("kind", NEW_NAME)
def test_a_name_new_to_the_instance_goes_where_python_puts_it(kind):
    obj, fast = NEW_NAME[kind]()
    before = rt.fast_paths()["instance_writes"]
    rt.write_value(obj, 7)
    if fast is not None:
        assert rt.fast_paths()["instance_writes"] - before == fast
    assert (rt.read_value(obj), rt.value_or_none(obj), obj.value) == (7, 7, 7)
    assert list(vars(obj).items()) == [("other", 0), ("value", 7)]


def test_a_class_change_takes_the_general_path():
    p = plain_with_value()
    assert taken("instance_reads", lambda: rt.read_value(p))[0] == 5
    Plain.value = property(lambda self: "from the class")
    try:
        assert taken("instance_reads", lambda: rt.read_value(p)) == (0, ["from the class"] * 5)
    finally:
        del Plain.value


def test_an_absent_attribute_is_answered_in_place_while_no_instance_gains_it():
    class Empty:
        pass
    first, second = Empty(), Empty()
    first.other = 0
    assert taken("instance_reads", lambda: rt.value_or_none(second)) == (5, [None] * 5)
    first.value = 1  # the shared keys gain the name
    assert taken("instance_reads", lambda: rt.value_or_none(second))[1] == [None] * 5
    assert rt.value_or_none(first) == 1


def test_the_namespace_read_is_remembered_while_the_dict_is_unchanged(monkeypatch):
    assert rt.fast_paths()["dict_versions"] == 1  # the interpreters we build for keep them, as probed at start
    assert taken("namespace_hits", rt.read_scale) == (5, [10] * 5)
    monkeypatch.setattr(rt, "SCALE", 11)
    assert rt.read_scale() == 11


@pytest.mark.parametrize("obj, fast", [(Plain(), True), (WithGetattribute(), False)])
def test_a_method_found_on_the_type_is_called_unbound(obj, fast):
    fast = fast and rt.fast_paths()["method_lookup"]  # (a look-up the interpreter keeps to itself from 3.13)
    assert taken("unbound_methods", lambda: rt.call_get(obj)) == (5 if fast else 0, ["got"] * 5)


@pytest.mark.parametrize("value, fast", [(("127.0.0.1", 27015), True), (("x", 1.5), False),
                                         ((Text("x"),), False), ((), False), (tuple(range(9)), False)])
def test_str_of_a_plain_tuple_is_written_directly(value, fast):
    assert taken("tuple_texts", lambda: rt.text_of(value)) == (5 if fast else 0, [format(value, "")] * 5)


@pytest.mark.parametrize("s, prefix, fast", [("abc", "a", True), (Text("abc"), "a", False), ("abc", Text("a"), False)])
def test_exact_str_methods_go_to_the_c_api(s, prefix, fast):
    assert taken("str_methods", lambda: rt.starts(s, prefix)) == (5 if fast else 0, [True] * 5)


def test_a_module_attribute_comes_from_its_namespace():
    assert taken("module_attrs", lambda: rt.read_sep(os)) == (5, [os.sep] * 5)


def test_the_layout_is_checked_at_start_and_its_failure_means_the_general_path():
    assert rt.instance_layout() is True  # the interpreters we build for lay instances out as read
    code = (
        "import _t_rtcheck as rt\n"
        "class P: pass\n"
        "p = P(); p.value = 1\n"
        "assert rt.instance_layout(False) is False\n"
        "before = rt.fast_paths()\n"
        "for i in range(5):\n"
        "    rt.write_value(p, i); assert rt.read_value(p) == i and rt.value_or_none(p) == i\n"
        "q = P(); rt.write_value(q, 'q'); assert vars(q) == {'value': 'q'} and rt.value_or_none(P()) is None\n"
        "after = rt.fast_paths()\n"
        "assert after['instance_reads'] == before['instance_reads'], (before, after)\n"
        "assert after['instance_writes'] == before['instance_writes'], (before, after)\n"
        "print('general')\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.stdout.strip() == "general", done.stderr


def test_a_module_run_in_a_second_interpreter_turns_the_in_place_path_off():
    # (from 3.12 each interpreter numbers its classes' version tags, and its dicts' versions, from
    # the same start; a legacy subinterpreter imports any module)
    code = (
        "import sys, _t_rtcheck as rt\n"
        "try:\n"
        "    import _interpreters as si; iid = si.create('legacy')\n"
        "except ImportError:\n"
        "    import _xxsubinterpreters as si; iid = si.create(isolated=False)\n"
        "assert rt.instance_layout() is True\n"
        "si.run_string(iid, f'import sys; sys.path[:0] = {sys.path!r}; import _t_rtcheck')\n"
        "si.destroy(iid)\n"
        "class P: pass\n"
        "p = P(); p.value = 1\n"
        "before = rt.fast_paths()\n"
        "for i in range(5): rt.write_value(p, i); assert rt.read_value(p) == i\n"
        "after = rt.fast_paths()\n"
        "print(rt.instance_layout(), after['instance_reads'] - before['instance_reads'],"
        " after['instance_writes'] - before['instance_writes'], after['dict_versions'])\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    if "ModuleNotFoundError" in done.stderr:
        pytest.skip("no module to make a second interpreter with in this build")
    assert done.stdout.split() == ["False", "0", "0", "0"], done.stderr


def test_the_layout_probe_leaves_nothing_behind():
    code = ("import gc; gc.disable()\n"
            "import t_trace, _t_rtcheck\n"
            "print(sorted(c.__name__ for c in object.__subclasses__() if c.__name__ == 'layout_probe'))\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.stdout.strip() == "[]", done.stderr


# --- each module's own copy of the runtime -------------------------------------------------
#
# Each module links a runtime of its own. The modules of the test build (T_COUNTED_MODULES: built
# beside _t_rtcheck by scripts/test.sh; the sanitizer build itself under scripts/sanitize.sh)
# count what their runtime takes, and tests/fast_path_host.py reports it for a second call of
# each body: these are the paths each body's work goes through.

INSTANCE_PATHS = {"instance_reads", "instance_writes"}  # where "instance_layout" is 1
METHOD_PATHS = {"unbound_methods"}                      # where "method_lookup" is 1
NAMESPACE_PATHS = {"namespace_hits"}                    # where "dict_versions" is 1
TAKEN_BY_BODY = {
    "server_info(...)": {"instance_writes", "plain_calls"},
    "str(record)": {"instance_reads", "plain_calls", "str_joins"},
    "is_error()": {"instance_reads", "plain_calls"},
    "t_valveServerQuery(...)": {"instance_writes", "module_attrs", "namespace_hits", "plain_calls"},
    "resolve_domain_to_ip": {"module_attrs", "namespace_hits", "plain_calls", "str_methods", "str_joins"},
    "_a2s_query_server": {"instance_reads", "namespace_hits", "plain_calls", "tuple_texts"},
    "_a2s_toServerInfoClass": {"instance_writes", "module_attrs", "namespace_hits", "plain_calls"},
    "_steam_query_server": {"instance_reads", "module_attrs", "namespace_hits", "plain_calls", "tuple_texts",
                            "unbound_methods"},
    "_steam_toServerInfoClass": {"instance_writes", "module_attrs", "namespace_hits", "plain_calls"},
    "_batched": {"module_attrs", "namespace_hits"},
    "query_servers": {"instance_reads", "instance_writes", "module_attrs", "namespace_hits", "plain_calls",
                      "tuple_texts"},
    "isEntryPoint": {"module_attrs", "namespace_hits", "plain_calls"},
    "get_real_exe_dir": {"module_attrs", "namespace_hits", "plain_calls", "str_methods"},
    "get_temp_path": {"module_attrs", "namespace_hits", "plain_calls"},
    "getProjectPath": {"module_attrs", "namespace_hits", "plain_calls", "str_methods"},
    "is_dir_exists": {"module_attrs", "namespace_hits", "plain_calls"},
    "is_file_exists": {"module_attrs", "namespace_hits", "plain_calls"},
    "copy_file_to": {"module_attrs", "namespace_hits", "plain_calls", "str_methods"},
    "print_file_tree": {"module_attrs", "namespace_hits", "plain_calls", "str_methods"},
    "is_nuitka_packaged": {"plain_calls"},
    "is_pyinstaller_packaged": {"namespace_hits", "plain_calls"},
    "tprint": {"module_attrs", "namespace_hits"},
    "tprint(isp_details=True)": {"module_attrs", "namespace_hits"},
}
COUNTED = os.environ.get("T_COUNTED_MODULES", "")


@pytest.fixture(scope="module")
def module_paths():
    if not COUNTED or not os.path.isdir(COUNTED):
        pytest.skip("needs the modules of the test build (T_COUNTED_MODULES, set by scripts/test.sh)")
    tests = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([COUNTED, tests] + sys.path))
    done = subprocess.run([sys.executable, os.path.join(tests, "fast_path_host.py")], capture_output=True,
                          text=True, timeout=120, env=env)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.parametrize("body", TAKEN_BY_BODY)
def test_each_body_takes_its_fast_paths_in_its_own_module(module_paths, body):
    expected = TAKEN_BY_BODY[body]
    if not all(module_paths["layout"].values()):  # a process whose instances are read the general way
        expected = expected - INSTANCE_PATHS
    if not module_paths["method_lookup"]:
        expected = expected - METHOD_PATHS
    if not module_paths["dict_versions"]:
        expected = expected - NAMESPACE_PATHS
    assert set(module_paths["taken"][body]) == expected
