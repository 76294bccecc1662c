import inspect

import t_trace


def test_signature():
    assert str(inspect.signature(t_trace.tprint)) == "(*args, isp_details=False, sep=' ')"
