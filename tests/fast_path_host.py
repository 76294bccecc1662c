"""Run by tests/test_fast_paths.py in a child interpreter whose path starts with the modules of the
test build (which count the runtime's fast paths each takes): calls every body once to warm it up,
then once more, and prints, as JSON, which paths each module's own runtime took in that second
call, and whether it reads instances in place in this process. No network: the module's a2s and
the client's session are stand-ins."""
import contextlib
import io
import json
import os
import tempfile
import types

import t_pathkit
import t_srvprobe
import t_trace

Query = t_srvprobe.t_valveServerQuery
client = Query(1.0, "utf-8", "key")
record = client.server_info("127.0.0.1", 27015, "name", 1, 2, "map", "game", 3)
A2S_LINE = ("Server: ('127.0.0.1', 27015), Info: SourceInfo(protocol=17, server_name='srv', map_name='de_dust2', "
            "folder='csgo', game='Counter-Strike', app_id=730, player_count=3, max_players=10, bot_count=0, "
            "server_type='d', platform='l', password_protected=False, vac_enabled=True, version='1.0', edf=0, "
            "port=None, steam_id=None, stv_port=None, stv_name=None, keywords=None, game_id=None, ping=0.01)")
SERVER = {"name": "n", "product": "p", "players": 1, "max_players": 2, "map": "m", "gametype": "g"}
STEAM_LINE = "Server: ('127.0.0.1', 27015), Info: " + repr({"response": {"servers": [SERVER]}})


class Reply:
    text = '{"response": {}}'

    def close(self):
        pass


class Session:
    def get(self, url, headers, verify, timeout):
        return Reply()


t_srvprobe.a2s = types.SimpleNamespace(info=lambda address, timeout, encoding: "SourceInfo(server_name='x')")
client.session = Session()
scratch = tempfile.mkdtemp()
open(os.path.join(scratch, "a.txt"), "w").close()
os.environ["TEMP"] = scratch  # (get_real_exe_dir's temp rule is tried, on every platform alike)

CALLS = {
    t_srvprobe: {
        "server_info(...)": lambda: client.server_info("127.0.0.1", 27015, "name", 1, 2, "map", "game", 3),
        "str(record)": lambda: str(record),
        "is_error()": lambda: record.is_error(),
        "t_valveServerQuery(...)": lambda: Query(1.0, "utf-8", "key"),
        "resolve_domain_to_ip": lambda: Query.resolve_domain_to_ip("127.0.0.1:27015"),
        "_a2s_query_server": lambda: client._a2s_query_server(("127.0.0.1", 27015)),
        "_a2s_toServerInfoClass": lambda: client._a2s_toServerInfoClass(A2S_LINE),
        "_steam_query_server": lambda: client._steam_query_server(("127.0.0.1", 27015)),
        "_steam_toServerInfoClass": lambda: client._steam_toServerInfoClass(STEAM_LINE),
        "_batched": lambda: list(client._batched([1, 2, 3], 2)),
        "query_servers": lambda: client.query_servers([("127.0.0.1", 1), ("127.0.0.1", 2)],
                                                      t_srvprobe.query_type.A2S, interval=0),
    },
    t_pathkit: {
        "isEntryPoint": t_pathkit.isEntryPoint,
        "get_real_exe_dir": t_pathkit.get_real_exe_dir,
        "get_temp_path": lambda: t_pathkit.get_temp_path("x"),
        "getProjectPath": t_pathkit.getProjectPath,
        "is_dir_exists": lambda: t_pathkit.is_dir_exists(scratch),
        "is_file_exists": lambda: t_pathkit.is_file_exists(scratch),
        "copy_file_to": lambda: t_pathkit.copy_file_to(scratch + "/a.txt", scratch + "/b.txt", True),
        "print_file_tree": lambda: t_pathkit.print_file_tree(scratch),
        "is_nuitka_packaged": t_pathkit.is_nuitka_packaged,
        "is_pyinstaller_packaged": t_pathkit.is_pyinstaller_packaged,
    },
    t_trace: {
        "tprint": lambda: t_trace.tprint("x"),
        "tprint(isp_details=True)": lambda: t_trace.tprint("x", isp_details=True),
    },
}

taken, layout = {}, {}
with contextlib.redirect_stdout(io.StringIO()):
    for module, calls in CALLS.items():
        counts = module.__compiled__.fast_paths
        for name, call in calls.items():
            call()
            before = counts()
            call()
            after = counts()
            taken[name] = sorted(path for path in after if after[path] > before[path]
                                 and path not in ("instance_layout", "method_lookup", "dict_versions"))
        layout[module.__name__] = counts()["instance_layout"]
print(json.dumps({"taken": taken, "layout": layout, "method_lookup": counts()["method_lookup"],
                  "dict_versions": counts()["dict_versions"]}))
