import inspect as inspect
import os as os
from typing import Any

__all__ = ["tprint"]

def tprint(*args: Any, isp_details: Any = False, sep: str | None = " ") -> None: ...
