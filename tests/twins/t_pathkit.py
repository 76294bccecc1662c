# t_pathkit written in Python: where and how the host application runs.
#
# Bindings in the native module's order. Two things differ from the native module, both only
# when a host swaps module attributes: here `sys` and `os` are this module's globals (the native
# module always uses the interpreter's own, so rebinding t_pathkit.sys or t_pathkit.os changes
# nothing there), and get_temp_path takes its caller's file name through inspect.currentframe,
# getsourcefile and getfile (the native module calls a host's stand-in inspect.stack instead).
__compiled__ = None
import shutil
import os
import enum
import inspect
import pathlib

__all__ = ["Auto_Mode", "getProjectPath", "get_temp_path", "is_nuitka_packaged", "is_pyinstaller_packaged",
           "print_file_tree", "copy_file_to", "isEntryPoint", "get_real_exe_dir"]

import sys


class Auto_Mode(enum.Enum):
    disable = 0
    normal = 1
    high = 2
    highest = 3


def isEntryPoint():
    main_script = os.path.realpath(sys.argv[0])
    caller_frame = inspect.currentframe().f_back
    caller_globals = caller_frame.f_globals
    if caller_globals.get("__name__") == "__main__" and "__file__" in caller_globals:
        caller_file = os.path.realpath(caller_globals["__file__"])
        return caller_file == main_script
    return False


def get_real_exe_dir() -> str:
    """
    获取 .exe 文件的真实目录（兼容 Nuitka 深度打包）
    适用于所有情况，即使 m_sys.executable 被重定向

    返回:
        str: 规范化后的绝对路径（如 "C:\\Program Files\\MyApp"）
    """
    exe_path = sys.argv[0]
    if not os.path.isabs(exe_path):
        exe_path = os.path.join(os.getcwd(), exe_path)
    exe_path = os.path.realpath(exe_path)

    temp_dir = os.path.join(os.environ.get("TEMP", ""), "")
    # An empty prefix would match every path: no TEMP means no temp rule.
    if temp_dir and exe_path.startswith(temp_dir):
        parent = pathlib.Path(exe_path).parent
        while str(parent).startswith(temp_dir):
            up = parent.parent
            if str(up) == str(parent):  # a root: its own parent
                break
            parent = up
        exe_path = str(parent)
    if not os.path.exists(exe_path):
        raise RuntimeError(f"无法定位 .exe 真实路径: {exe_path}")
    return os.path.normpath(exe_path)


def get_temp_path(relative_path=""):
    """
    获取调用者脚本所在目录下的资源路径（兼容 PyInstaller、.pyd、.py 环境）
    """
    try:
        if getattr(sys, "frozen", False):
            base_path = sys._MEIPASS
        else:
            try:
                # the file name that inspect.stack() reports for the caller's record, without
                # making records for the rest of the stack
                caller_frame = inspect.currentframe().f_back
                caller_path = inspect.getsourcefile(caller_frame) or inspect.getfile(caller_frame)
                base_path = str(pathlib.Path(caller_path).parent.absolute())
            except (IndexError, AttributeError):
                base_path = str(pathlib.Path(__file__).parent.absolute())
        return os.path.normpath(os.path.join(base_path, relative_path))
    except Exception as e:
        raise RuntimeError(f"Failed to determine resource path: {str(e)}") from e


def print_file_tree(path):
    """打印文件树结构"""
    print(f"临时目录: {path}\n")
    for root, dirs, files in os.walk(path):
        # levels are counted in the platform's separator, the one os.walk joins names with
        level = root.replace(str(path), "").count(os.sep)
        indent = "    " * level
        print(f"{indent}{os.path.basename(root)}/")
        sub_indent = "    " * (level + 1)
        for f in files:
            print(f"{sub_indent}{f}")


def is_nuitka_packaged() -> bool:
    """检测是否为Nuitka打包环境"""
    return "__compiled__" in globals()


def is_pyinstaller_packaged() -> bool:
    """检测是否为PyInstaller打包环境"""
    return getattr(sys, "frozen", False) and hasattr(sys, "_MEIPASS")


def copy_file_to(becopyed_file_path: str, new_file_path: str, cover: bool = False, file_name: str = None):
    """
    Copy a file with enforced forward slashes (`/`) for cross-platform compatibility.

    Args:
        becopyed_file_path: Source path (directory or file, must use `/`)
        new_file_path: Destination path (directory or file, must use `/`)
        cover: Overwrite if destination exists
        file_name: Filename if paths are directories
    """
    becopyed_file_path = becopyed_file_path.replace("\\", "/")
    new_file_path = new_file_path.replace("\\", "/")

    if file_name is not None:
        src_path = f"{becopyed_file_path}/{file_name}"
        dst_path = f"{new_file_path}/{file_name}"
        if not os.path.isdir(becopyed_file_path):
            raise ValueError(f"Source must be a directory when file_name is provided: {becopyed_file_path}")
        os.makedirs(new_file_path, exist_ok=True)
    else:
        src_path = becopyed_file_path
        dst_path = new_file_path
        if os.path.isdir(src_path):
            raise ValueError(f"Source must be a file when file_name is None: {src_path}")
        if os.path.isdir(dst_path):
            raise ValueError(f"Destination must be a file when file_name is None: {dst_path}")

    if not os.path.isfile(src_path):
        raise FileNotFoundError(f"Source file not found: {src_path}")
    if os.path.exists(dst_path):
        if not cover:
            return
        if os.path.isdir(dst_path):
            raise ValueError(f"Destination is a directory (expected file): {dst_path}")
    os.makedirs(os.path.dirname(dst_path), exist_ok=True)
    shutil.copy2(src_path, dst_path)


def getProjectPath(layer: int = 0, auto: Auto_Mode = Auto_Mode.highest) -> str:
    """
    获取项目路径（统一打包环境行为）

    参数:
        layer: 向上回溯的目录层数（0=不回溯）
        auto: 自动检测模式（打包环境下强制禁用）

    返回:
        str: 规范化后的绝对路径
        - 开发环境: 工程根目录
        - 打包环境: .exe所在目录（考虑层级回溯）

    异常:
        ValueError: 如果layer是负数
        RuntimeError: 如果路径解析失败
    """
    if layer < 0:
        raise ValueError("layer参数不能为负数")

    if is_pyinstaller_packaged() or is_nuitka_packaged():
        layer = layer + 1
        base_path = get_real_exe_dir()
        for _ in range(layer):
            parent = os.path.dirname(base_path)
            if parent == base_path:
                break
            base_path = parent
        return os.path.normpath(base_path)

    main_module = sys.modules.get("__main__")
    if not hasattr(main_module, "__file__"):
        raise RuntimeError("无法确定主模块路径")
    current_path = os.path.dirname(os.path.abspath(main_module.__file__))

    if auto == Auto_Mode.disable:
        project_path = current_path
    else:
        def is_project_dir(path: str) -> bool:
            """检查给定路径是否是项目根目录"""
            normal_markers = ["pyproject.toml", ".git", "requirements.txt"]
            high_markers = [".idea", ".venv", ".vscode"]
            markers = []
            if auto.value >= Auto_Mode.normal.value:
                markers.extend(normal_markers)
            if auto.value >= Auto_Mode.high.value:
                markers.extend(high_markers)
            for marker in markers:
                target = os.path.join(path, marker)
                if not os.path.exists(target):
                    continue
                if not marker.startswith("."):
                    return True
                # a dot marker counts only where the parent does not hold it too
                parent_marker = os.path.join(os.path.dirname(path), marker)
                if os.path.exists(parent_marker):
                    continue
                return True
            return False

        project_path = current_path
        while not is_project_dir(project_path):
            parent = os.path.dirname(project_path)
            if parent == project_path:
                break
            project_path = parent

    for _ in range(layer):
        parent = os.path.dirname(project_path)
        if parent == project_path:
            break
        project_path = parent
    return os.path.normpath(project_path)


def is_executable() -> bool:
    return not sys.executable.endswith("python.exe")


def is_dir_exists(path: str) -> bool:
    return os.path.isdir(path)


def is_file_exists(path: str) -> bool:
    return os.path.isfile(path)
