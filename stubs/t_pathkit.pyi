import enum as enum
import inspect as inspect
import os as os
import pathlib as pathlib
import shutil as shutil
import sys as sys
from typing import Any, Literal

__all__ = [
    "Auto_Mode",
    "getProjectPath",
    "get_temp_path",
    "is_nuitka_packaged",
    "is_pyinstaller_packaged",
    "print_file_tree",
    "copy_file_to",
    "isEntryPoint",
    "get_real_exe_dir",
]

class Auto_Mode(enum.Enum):
    disable = 0
    normal = 1
    high = 2
    highest = 3

def isEntryPoint() -> bool: ...
def get_real_exe_dir() -> str: ...
def get_temp_path(relative_path: str = "") -> str: ...
def print_file_tree(path: str | os.PathLike[str]) -> None: ...
def is_nuitka_packaged() -> bool: ...
def is_pyinstaller_packaged() -> Any: ...
def copy_file_to(
    becopyed_file_path: str, new_file_path: str, cover: bool = False, file_name: str | None = None
) -> None: ...
def getProjectPath(layer: int = 0, auto: Auto_Mode = ...) -> str: ...
def is_executable() -> bool: ...
def is_dir_exists(path: str) -> bool: ...
def is_file_exists(path: str) -> bool: ...
