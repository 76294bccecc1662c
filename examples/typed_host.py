"""A small host application, type-checked with mypy --strict against the modules' stubs."""

from __future__ import annotations

import t_pathkit
import t_srvprobe
from t_trace import tprint


def status_lines(addresses: list[tuple[str, int]]) -> list[str]:
    client = t_srvprobe.t_valveServerQuery(1.0, "utf-8", "KEY", retrytimes=1)
    records = client.query_servers(addresses, t_srvprobe.query_type.A2S, group=4)
    lines: list[str] = []
    for record in records:
        state = "down" if record.is_error() else "up"
        lines.append(f"{record.server_ip}:{record.server_port} {state} {record}")
    return lines


def where_am_i() -> str:
    root = t_pathkit.getProjectPath(0, t_pathkit.Auto_Mode.normal)
    config = t_pathkit.get_temp_path("config.ini")
    if t_pathkit.isEntryPoint():
        tprint("started from", root, isp_details=True)
    return config


def copy_config(target_dir: str) -> None:
    t_pathkit.copy_file_to(where_am_i(), target_dir + "/config.ini", cover=True)
    t_pathkit.print_file_tree(target_dir)


if __name__ == "__main__":
    for line in status_lines([("127.0.0.1", 27015)]):
        tprint(line, sep=" | ")
