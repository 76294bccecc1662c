# t_trace written in Python: tprint, a print that names its caller.
#
# Like the native module, the caller's frame and the os module are the interpreter's own (local
# imports below, so that the namespace holds only what the native module binds), and os.path is
# that module's attribute at the call; `inspect` and `print` are looked up at each call.
__compiled__ = None
import inspect
import os

__all__ = ["tprint"]


def tprint(*args, isp_details=False, sep=" "):
    detailed = bool(isp_details)
    import sys
    import os  # the interpreter's own, and its path as it is now
    caller_frame = sys._getframe(1)
    caller_info = inspect.getframeinfo(caller_frame)
    if detailed:
        class_name = caller_frame.f_locals.get("self", "").__class__.__name__
        prefix = f"{{{caller_info.filename}, {class_name}.class, Line {caller_info.lineno}}}: "
    else:
        prefix = f"{{{os.path.basename(caller_info.filename)}, Line {caller_info.lineno}}}: "
    print(prefix, *args, sep=sep)
