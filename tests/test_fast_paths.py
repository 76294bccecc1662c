"""The runtime's fast paths are taken where their conditions hold, and not where one fails, with
the same result either way. The test-only module counts each path (its build alone counts)."""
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


INSTANCES = {"plain": plain_with_value, "dict asked for": with_dict_asked,
             "own __getattribute__": with_getattribute, "a property on the class": on_class_too}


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
    assert taken("namespace_hits", rt.read_scale) == (5, [10] * 5)
    monkeypatch.setattr(rt, "SCALE", 11)
    assert rt.read_scale() == 11


@pytest.mark.parametrize("obj, fast", [(Plain(), True), (WithGetattribute(), False)])
def test_a_method_found_on_the_type_is_called_unbound(obj, fast):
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


def test_the_layout_probe_leaves_nothing_behind():
    code = ("import gc; gc.disable()\n"
            "import t_trace, _t_rtcheck\n"
            "print(sorted(c.__name__ for c in object.__subclasses__() if c.__name__ == 'layout_probe'))\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.stdout.strip() == "[]", done.stderr
