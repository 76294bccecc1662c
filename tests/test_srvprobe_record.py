"""server_info, the record of one server, against the same class written in Python."""

import gc
import sys
import weakref

import pytest

import t_srvprobe
from twins import t_srvprobe as twin_srvprobe

Record = t_srvprobe.t_valveServerQuery.server_info

FIELDS = ["server_ip", "server_port", "server_name", "server_transname", "server_onlineplayer_count",
          "server_maxplayer_count", "server_mapname", "game", "timeout", "gametype", "querystatus"]
PARAMS = [f for f in FIELDS if f != "server_transname"]


PyRecord = twin_srvprobe.t_valveServerQuery.server_info


def _outcome(fn):
    try:
        return "ok", fn()
    except Exception as exc:  # noqa: BLE001 - the exception is the outcome compared
        return type(exc), str(exc)


# --- construction -------------------------------------------------------------------------

def test_constructor_stores_values_unchanged():
    values = [object() for _ in PARAMS]
    by_position = Record(*values)
    by_keyword = Record(**dict(zip(PARAMS, values)))
    for record in (by_position, by_keyword):
        assert list(vars(record)) == FIELDS
        for name, value in zip(PARAMS, values):
            assert getattr(record, name) is value
        assert record.server_transname is None


def test_address_only_record_has_the_defaults():
    record = Record("10.0.0.5", 700)
    assert vars(record) == dict.fromkeys(FIELDS) | {
        "server_ip": "10.0.0.5", "server_port": 700, "querystatus": False}
    assert record.is_error() is True


@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    (("h",), {}),
    (("h", 1), {"server_transname": "x"}),
    (("h", 1), {"specmode": 1}),
    (("h", 1, "n"), {"server_name": "n"}),
    (("h",) + (None,) * 10, {}),
    (("h", 1), {1: 2}),
], ids=["nothing", "no-port", "transname", "specmode", "twice", "too-many", "non-str-key"])
def test_call_errors_match_python(args, kwargs):
    ours = _outcome(lambda: Record(*args, **kwargs))
    assert ours[0] is TypeError
    assert ours == _outcome(lambda: PyRecord(*args, **kwargs))


# --- is_error -----------------------------------------------------------------------------

class _Truth:
    def __init__(self, value):
        self.value = value

    def __bool__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


@pytest.mark.parametrize("status, expected", [
    (True, False), (1, False), ("x", False), ([0], False), (_Truth(True), False),
    (False, True), (None, True), (0, True), ("", True), ([], True), (_Truth(False), True),
])
def test_is_error_is_not_querystatus(status, expected):
    assert Record("h", 1, querystatus=status).is_error() is expected


def test_is_error_passes_on_a_failing_truth_test():
    record = Record("h", 1, querystatus=_Truth(ZeroDivisionError("truth")))
    with pytest.raises(ZeroDivisionError, match="truth"):
        record.is_error()
    record.querystatus = True  # read anew on each call
    assert record.is_error() is False


# --- the string form ----------------------------------------------------------------------

def test_string_form_of_an_address_only_record():
    record = Record("10.0.0.5", 700)
    record.specmode = False
    assert str(record) == (
        "ip: 10.0.0.5 port: 700 gamentype: None name: N/A transname: N/A onlineplayer_count: N/A"
        " maxplayer_count: N/A mapname: N/A game: N/A timeout: N/A specmode: False querystatus: False")


def test_string_form_without_specmode_reads_na_and_sets_nothing():
    record = Record("127.0.0.1", 27015, "O'Brien", "3", "16", "de_dust2", "Game", "0.01",
                    querystatus=True)
    assert str(record) == (
        "ip: 127.0.0.1 port: 27015 gamentype: None name: O'Brien transname: N/A"
        " onlineplayer_count: 3 maxplayer_count: 16 mapname: de_dust2 game: Game timeout: 0.01"
        " specmode: N/A querystatus: True")
    assert not hasattr(record, "specmode")
    record.specmode = 2
    assert " specmode: 2 querystatus: " in str(record)
    del record.specmode
    assert " specmode: N/A querystatus: " in str(record)


class _RAdd:
    """Not a str, but `"..." + it` works through __radd__."""
    calls = 0

    def __radd__(self, other):
        type(self).calls += 1
        return other + "<radd>"


class _StrRAdd(str):
    def __radd__(self, other):
        return other + "<str-radd>"


class _BadStr:
    def __str__(self):
        raise RuntimeError("no text")


class _SpecProperty:
    pass


# Each case sets attributes on a record made from ("10.0.0.5", 700) before str().
STRING_CASES = {
    "truth-rule-empty": {"server_name": "", "server_mapname": "", "game": "", "server_transname": ""},
    "truth-rule-true": {"server_name": "n", "server_mapname": "m", "game": "g", "server_transname": "t"},
    "none-rule-zero": {"server_onlineplayer_count": 0, "server_maxplayer_count": 0, "timeout": 0},
    "none-rule-empty": {"server_onlineplayer_count": "", "server_maxplayer_count": "", "timeout": ""},
    "none-rule-false": {"server_onlineplayer_count": False, "timeout": []},
    "str-of-non-str": {"server_port": "p", "gametype": 3.5, "querystatus": None, "specmode": [1]},
    "non-ascii": {"server_ip": "хост", "server_name": "Город\x01\u2588", "game": "游戏"},
    "int-ip": {"server_ip": 5},
    "none-ip": {"server_ip": None},
    "int-name": {"server_name": 3},
    "bytes-map": {"server_mapname": b"de_dust2"},
    "list-game": {"game": ["g"]},
    "int-transname": {"server_transname": 1},
    "false-non-str-name": {"server_name": 0},  # false: shows N/A, no TypeError
    "radd-ip": {"server_ip": _RAdd()},
    "radd-game": {"game": _RAdd()},
    "str-subclass-radd": {"server_name": _StrRAdd("x")},
    "failing-str": {"timeout": _BadStr()},
    "failing-truth": {"server_name": _Truth(ValueError("truth"))},
    "failing-str-before-type-error": {"server_ip": 5, "server_port": _BadStr()},
}


@pytest.mark.parametrize("attrs", list(STRING_CASES.values()), ids=list(STRING_CASES))
def test_string_form_matches_python(attrs):
    results = []
    for cls in (Record, PyRecord):
        record = cls("10.0.0.5", 700)
        for name, value in attrs.items():
            setattr(record, name, value)
        _RAdd.calls = 0
        results.append((_outcome(lambda: str(record)), _RAdd.calls))
    assert results[0] == results[1]


def test_string_form_reads_attributes_anew():
    record = Record("h", 1)
    first = str(record)
    record.server_ip = "other"
    assert str(record) == first.replace("ip: h", "ip: other")
    assert format(record) == f"{record}" == str(record)


def test_records_and_their_values_are_freed():
    name = "".join(["leak", "-check"])  # a fresh str, counted below
    before = sys.getrefcount(name)
    refs = []
    for _ in range(200):
        record = Record("h", 1, name, querystatus=True)
        str(record)
        record.is_error()
        refs.append(weakref.ref(record))
        for bad in (5, None):
            record.server_ip = bad
            with pytest.raises(TypeError):
                str(record)
    del record
    gc.collect()
    assert not any(r() for r in refs)
    assert sys.getrefcount(name) == before


# --- fast paths give way where their precondition does not hold ---------------------------

def test_fast_paths_honour_what_python_would_honour(monkeypatch):
    import types
    from twins import t_srvprobe as twin

    class Watched(types.ModuleType):
        """A module whose `info` is a property: the namespace alone does not decide."""
        calls = []

        @property
        def info(self):
            return lambda **kw: Watched.calls.append(kw) or "INFO"

    stand_in = Watched("a2s")
    for module in (t_srvprobe, twin):
        monkeypatch.setattr(module, "a2s", stand_in)
        line = module.t_valveServerQuery(1.0, "utf-8", "K")._a2s_query_server(("h", 1))
        assert line == "Server: ('h', 1), Info: INFO"
    assert len(Watched.calls) == 2

    log = []

    def record_class(module):
        class Logged(module.t_valveServerQuery.server_info):
            def __setattr__(self, name, value):  # stores go through it
                log.append(name)
                super().__setattr__(name, value)

            def __getattribute__(self, name):  # and reads through this
                if name == "querystatus":
                    return "read"
                return super().__getattribute__(name)
        return Logged

    results = []
    for module in (t_srvprobe, twin):
        log.clear()
        record = record_class(module)("h", 1)
        results.append((list(log), record.is_error(), str(record).endswith("querystatus: read")))
    assert results[0] == results[1] and results[0][0][:2] == ["server_ip", "server_port"]


# Records keep their attributes where the interpreter does: a plain class's instances in the
# values array at the index its shared keys give. Once the native side has read and written there
# for a while, each change below must be honoured exactly as the twin honours it.

def _remake(cls, record):
    record.__init__("h2", 2, "n2")


def _with_specmode(cls, record):
    record.specmode = 3


def _specmode_on_class(cls, record):
    cls.specmode = "class"


def _property_on_base(cls, record):
    cls.__bases__[0].querystatus = property(lambda self: "prop", lambda self, v: None)


def _setattr_on_class(cls, record):
    cls.__setattr__ = lambda self, name, value: object.__setattr__(self, name, f"<{value}>")


def _getattribute_on_class(cls, record):
    cls.__getattribute__ = lambda self, name: "got" if name == "game" else object.__getattribute__(self, name)


def _own_dict(cls, record):
    vars(record)["extra"] = 1


def _deleted(cls, record):
    del record.server_name
    del record.querystatus


def _class_swapped(cls, record):
    record.__class__ = type("Other", (cls.__bases__[0],), {"game": "other"})


@pytest.mark.parametrize("change", [_remake, _with_specmode, _specmode_on_class, _property_on_base, _setattr_on_class,
                                    _getattribute_on_class, _own_dict, _deleted, _class_swapped])
def test_instance_attributes_follow_changes_made_after_use(change):
    def observe(module):
        base = type("Base", (module.t_valveServerQuery.server_info,), {})
        cls = type("Record", (base,), {})
        for _ in range(3):  # learnt, and used
            record = cls("h", 1, "n", 2, 3, "m", "g", 1.5)
            record.is_error(), str(record)
        change(cls, record)
        seen = []
        for target in (record, cls("h3", 3)):
            for step in (lambda: str(target), target.is_error, lambda: _remake(cls, target), lambda: vars(target).copy(),
                         lambda: list(vars(target)), lambda: str(target)):
                seen.append(_outcome(step))
        return seen

    assert observe(t_srvprobe) == observe(twin_srvprobe)


def test_an_attribute_name_stored_through_an_equal_str_is_the_same_name():
    # json gives keys that are equal to the interned names but not them: the class's shared keys
    # then hold such a key, and the attribute read later by its interned name is still found
    import json

    def shown(module):
        cls = type("Record", (module.t_valveServerQuery.server_info,), {})
        first = cls("h", 1)
        vars(first).update(json.loads('{"specmode": 3}'))
        second = cls("h", 1)
        second.specmode = 5
        return [str(second) for _ in range(3)] + [str(cls("h", 2)) for _ in range(2)]

    assert shown(t_srvprobe) == shown(twin_srvprobe)
    assert "specmode: 5" in shown(t_srvprobe)[2]
