# t_srvprobe written in Python: game-server status over A2S and the Steam Web API server list.
#
# Bindings in the native module's order, then the Web API base address. The helpers after it
# (the A2S info-text reader, the hiding of the Web API key) are what the native module does in
# C++ and keeps out of its namespace; here they are plain module functions whose names begin
# with an underscore.
__compiled__ = None
import concurrent.futures
import enum
import json
import re
import socket
import time
import itertools
import a2s
import requests

__all__ = ["t_valveServerQuery", "query_type"]


class TavoQueryError(Exception):
    pass


class query_type(enum.Enum):
    SteamAPI = 0
    A2S = 1


class t_valveServerQuery:
    class server_info:
        def __init__(self, server_ip: str, server_port: int, server_name: str = None,
                     server_onlineplayer_count: int = None, server_maxplayer_count: int = None,
                     server_mapname: str = None, game: str = None, timeout: int = None,
                     gametype=None, querystatus: bool = False):
            self.server_ip = server_ip
            self.server_port = server_port
            self.server_name = server_name
            self.server_transname = None
            self.server_onlineplayer_count = server_onlineplayer_count
            self.server_maxplayer_count = server_maxplayer_count
            self.server_mapname = server_mapname
            self.game = game
            self.timeout = timeout
            self.gametype = gametype
            self.querystatus = querystatus

        def is_error(self):
            return not self.querystatus

        def __str__(self):
            # a record carries specmode only when the host set it; without it the piece reads "N/A"
            return ("ip: " + self.server_ip
                    + " port: " + str(self.server_port)
                    + " gamentype: " + str(self.gametype)
                    + " name: " + (self.server_name if self.server_name else "N/A")
                    + " transname: " + (self.server_transname if self.server_transname else "N/A")
                    + " onlineplayer_count: " + ("N/A" if self.server_onlineplayer_count is None
                                                 else str(self.server_onlineplayer_count))
                    + " maxplayer_count: " + ("N/A" if self.server_maxplayer_count is None
                                              else str(self.server_maxplayer_count))
                    + " mapname: " + (self.server_mapname if self.server_mapname else "N/A")
                    + " game: " + (self.game if self.game else "N/A")
                    + " timeout: " + ("N/A" if self.timeout is None else str(self.timeout))
                    + " specmode: " + str(getattr(self, "specmode", "N/A"))
                    + " querystatus: " + str(self.querystatus))

    def __init__(self, timeout: float, encoding: str, steamwebapikey: str, retrytimes=0):
        self.timeout = timeout
        self.retrytimes = retrytimes
        self.encoding = encoding
        # process-wide settings of requests, made again by every construction
        requests.adapters.DEFAULT_RETRIES = 2
        requests.packages.urllib3.disable_warnings()
        self.header = {"Connection": "close"}
        self.session = requests.session()
        self.steamwebapikey = steamwebapikey

    @classmethod
    def resolve_domain_to_ip(cls, domain):
        port = None
        if ":" in domain:
            domain, port = domain.split(":")
        ip = socket.gethostbyname(domain)
        if port:
            return ip + ":" + port
        return ip

    def _a2s_toServerInfoClass(self, response_string: str) -> server_info:
        address = re.compile(r"Server: \('([^']*)', (\d+)\)").search(response_string)
        if address is None:
            raise TavoQueryError("查询的字符串有误")
        host, port = address.group(1), int(address.group(2))
        end = address.end()
        try:
            # Only a str is read: a host's own `re` may have matched something else.
            if not isinstance(response_string, str):
                raise _no_record()
            s = _scanner(response_string)
            fields = [_NO_FIELD] * len(_A2S_FIELDS)
            start = _info_start(s, end)
            if start < 0 or not _read_fields(s, start, fields):
                raise _no_record()
            for field in fields:
                if field is _NO_FIELD:
                    raise _no_record()
            # each value in turn; the first that is not one gives the error record
            name = _string_value(s, fields[_NAME])
            if name is None:
                raise _no_record()
            players = _number_text(s, fields[_PLAYERS], True)
            if players is None:
                raise _no_record()
            max_players = _number_text(s, fields[_MAX_PLAYERS], True)
            if max_players is None:
                raise _no_record()
            map_name = _string_value(s, fields[_MAP])
            if map_name is None:
                raise _no_record()
            game = _string_value(s, fields[_GAME])
            if game is None:
                raise _no_record()
            ping = _number_text(s, fields[_PING], False)
            if ping is None:
                raise _no_record()
            return self.server_info(host, port, name, players, max_players, map_name, game, ping,
                                    querystatus=True)
        except:  # noqa: E722 - every failure gives the error record
            return self.server_info(host, port)

    def _a2s_query_server(self, server_address):
        try:
            info = a2s.info(address=server_address, timeout=self.timeout, encoding=self.encoding)
            return f"Server: {server_address}, Info: {info}"
        except Exception as e:
            first_error = e
        # retries: up to `retrytimes` more attempts; the line reports the first failure
        n = self.retrytimes
        while n >= 0:
            n = n - 1
            if n < 0:
                return f"Server: {server_address}, Error: {first_error}"
            try:
                info = a2s.info(address=server_address, timeout=self.timeout, encoding=self.encoding)
                return f"Server: {server_address}, Info: {info}"
            except:  # noqa: E722 - a later failure is dropped, whatever it is
                pass
        return None

    def _steam_toServerInfoClass(self, response_string: str) -> server_info:
        address = re.compile(r"Server: \('([^']*)', (\d+)\)").search(response_string)
        if address is None:
            raise TavoQueryError("查询的字符串有误")
        host, port = address.group(1), int(address.group(2))
        try:
            match = re.search(r"Info: ({.*})$", response_string)
            if match is None:
                raise TavoQueryError("查询失败,没有匹配到符合的json数据")
            import ast  # the interpreter's own
            value = ast.literal_eval(match.group(1))
            server = value["response"]["servers"][0]
            name = server["name"]
            product = server["product"]
            players = server["players"]
            max_players = server["max_players"]
            map_name = server["map"]
            gametype = server["gametype"]
            return self.server_info(host, port, name, players, max_players, map_name, product, 0,
                                    gametype=gametype, querystatus=True)
        except:  # noqa: E722 - every failure gives the error record
            return self.server_info(server_ip=host, server_port=port)

    def _steam_query_server(self, server_address) -> str:
        ip = self.resolve_domain_to_ip(server_address[0])
        base = f"{steam_web_api_base}"
        key_value = self.steamwebapikey
        key = f"{key_value}"
        url = (base + "/IGameServersService/GetServerList/v1/?key=" + key
               + f"&filter=\\appid\\730\\gameaddr\\{ip}:{server_address[1]}\\&limit=1")
        try:
            req = self.session.get(url, headers=self.header, verify=True, timeout=5)
            req.close()
            data = json.loads(req.text)
            return f"Server: {server_address}, Info: {data}"
        except Exception as e:
            return f"Server: {server_address}, Error: {_hide_key(f'{e}', key_value, key)}"

    def _batched(self, iterable, n):
        """将可迭代对象分割成长度为n的批次"""
        iterator = iter(iterable)
        while True:
            batch = list(itertools.islice(iterator, n))
            if not batch:
                return
            yield batch

    def query_servers(self, addresses: list, q_type: query_type, max_workers=5, group=2,
                      interval: float = 0.1) -> list[server_info]:
        if q_type == query_type.SteamAPI:
            query_func = self._steam_query_server
            convert_func = self._steam_toServerInfoClass
        elif q_type == query_type.A2S:
            query_func = self._a2s_query_server
            convert_func = lambda line: self._a2s_toServerInfoClass(line)  # noqa: E731
        else:
            raise TavoQueryError("query_type 传入错误")

        result = []
        with concurrent.futures.ThreadPoolExecutor(max_workers=max_workers) as executor:
            try:
                if group <= 0:
                    futures = {executor.submit(query_func, address): address for address in addresses}
                    for future in concurrent.futures.as_completed(futures):
                        try:
                            result.append(convert_func(future.result()))
                        except Exception:
                            pass
                else:
                    for batch in self._batched(addresses, group):
                        futures = {executor.submit(query_func, address): address for address in batch}
                        for future in concurrent.futures.as_completed(futures):
                            try:
                                result.append(convert_func(future.result()))
                            except Exception:
                                pass
                        if len(result) < len(addresses):
                            time.sleep(interval)
            except BaseException:
                # queries not started yet are dropped (a Ctrl-C ends the call within the queries
                # already running), where the pool offers that: a host's own pool class may
                # have no shutdown
                shutdown = getattr(executor, "shutdown", None)
                if shutdown is not None:
                    shutdown(wait=False, cancel_futures=True)
                raise
        return result


# Where the Web API backend sends its requests; read at each query, so a host can point it
# elsewhere (a proxy, a test server).
steam_web_api_base = "https://api.steampowered.com"


# --- reading the A2S info text -------------------------------------------------------------
#
# The info text is the repr of a2s's record: `Name(field=value, field=value, ...)`, each value a
# Python literal. A field counts only where the text itself starts one (after "(" or ", "
# outside any quoted value), so a server name holding "ping=1" or an apostrophe is read as the
# name it is. A quoted value with a backslash in it is handed to ast.literal_eval; one without
# is taken as it stands.

def _scanner(text):
    """The characters of a str, as an exact str read by index: a str subclass's own methods
    (__getitem__, __len__, startswith, ...) are not asked. Past the end, s[i:i + 1] is ""."""
    return str.__str__(text)


def _quoted_end(s, i):
    """The end of the quoted value at i (its closing quote's index + 1), or -1 where none closes
    it: the quote, then any characters but that quote, a backslash taking the character after it."""
    quote = s[i:i + 1]
    if quote != "'" and quote != '"':
        return -1
    i += 1
    while i < len(s):
        c = s[i]
        if c == quote:
            return i + 1
        if c == "\\":
            i += 1
            if i >= len(s):
                return -1
        i += 1
    return -1


def _value_end(s, i):
    """The end of a value starting at i: a quoted literal, or anything up to the next top-level
    "," or the ")" that closes the record, brackets balanced."""
    depth = 0
    while i < len(s):
        c = s[i]
        if c == "'" or c == '"':
            i = _quoted_end(s, i)
            if i < 0:
                return -1
            continue
        if depth == 0 and (c == "," or c == ")"):
            return i
        if c == "(" or c == "[" or c == "{":
            depth += 1
        if c == ")" or c == "]" or c == "}":
            depth -= 1
        i += 1
    return -1


# A field: the (start, end) of its value's text; _NO_FIELD until the text gives it.
_NO_FIELD = (-1, -1)
_NAME, _PLAYERS, _MAX_PLAYERS, _MAP, _GAME, _PING = range(6)
_A2S_FIELDS = ("server_name", "player_count", "max_players", "map_name", "game", "ping")


def _read_fields(s, i, fields):
    """Finds the six fields in `Name(k=v, ...)` starting at i, the first of each name, into
    `fields`. False when the structure is broken."""
    while i < len(s) and (s[i].isalnum() or s[i] == "_" or s[i] == "."):
        i += 1
    if s[i:i + 1] != "(":
        return False
    i += 1
    if s[i:i + 1] == ")":
        return True
    while True:
        name_start = i
        while i < len(s) and (s[i].isalnum() or s[i] == "_"):
            i += 1
        if i == name_start or s[i:i + 1] != "=":
            return False
        name_end = i
        i += 1
        end = _value_end(s, i)
        if end < 0:
            return False
        for f, want in enumerate(_A2S_FIELDS):
            if fields[f] is _NO_FIELD and s[name_start:name_end] == want:
                fields[f] = (i, end)
        if s[end:end + 1] == ")":
            return True
        if not s.startswith(", ", end):
            return False
        i = end + 2


def _string_value(s, field):
    """A value that is one quoted literal: its text between the quotes, or, where it holds a
    backslash, ast.literal_eval of it. None for any other value."""
    start, end = field
    if start < 0 or _quoted_end(s, start) != end:
        return None
    if s.find("\\", start, end) == -1:
        return s[start + 1:end - 1]
    import ast  # the interpreter's own
    return ast.literal_eval(s[start:end])


def _number_text(s, field, whole):
    """A number's own text: whole digits for the counts; digits, point and exponent for the ping.
    None for any other value."""
    start, end = field
    if start < 0 or end == start:
        return None
    for i in range(start, end):
        c = s[i]
        ok = c.isdecimal() and ord(c) < 128  # ASCII digits only
        if not whole and i > start:
            ok = ok or c == "." or c == "e" or c == "E" or c == "-" or c == "+"
        if not whole and i == start:
            ok = ok or c == "."
        if not ok:
            return None
    return s[start:end]


def _no_record():
    """What leaves the guarded part for the error record."""
    return ValueError("no server info in the line")


def _info_start(s, end):
    """Where the info text starts: after the address part, as s.startswith(", Info: ", end) reads
    it (`end` is match.end(); a negative one counts from the end of the line). -1 where there is
    none."""
    end = slice(end).indices(len(s))[1]  # clipped, as slice indices are
    return end + 8 if s.startswith(", Info: ", end) else -1


# --- hiding the Web API key ------------------------------------------------------------------
#
# The error texts of requests carry the whole URL. The key never leaves in them: each form in
# which it can appear there reads "***". The forms: the key as given; as repr() writes it
# inside a quoted URL; percent-encoded with requests' safe characters, and with none; and as
# requests sends it. They are replaced in one pass, the longest first, so that no shorter form
# leaves a piece of a longer one behind.

def _sent_form(key):
    """The key as requests writes it into the URL it sends; None when requests will not
    prepare such a URL."""
    import requests as requests_package  # the interpreter's own
    prefix = "https://h/?key="
    try:
        sent = requests_package.Request("GET", prefix + key + "&").prepare().url
        n = len(sent) if isinstance(sent, str) else 0
        if n > len(prefix) + 1 and sent.startswith(prefix) and sent.endswith("&"):
            return sent[len(prefix):n - 1]
    except Exception:
        pass
    return None


def _replace_first_of(message, forms):
    """re.sub("|".join(map(re.escape, forms)), "***", message), in linear time: at the leftmost
    place where a form starts, the first form in `forms` that starts there is replaced."""
    n = len(message)
    following = [-1] * len(forms)
    gone = [len(form) == 0 for form in forms]
    pieces = []
    at = 0
    while True:
        best, which = -1, 0
        for k, form in enumerate(forms):
            if gone[k]:
                continue
            if following[k] < at:
                following[k] = str.find(message, form, at, n)
                if following[k] < 0:
                    gone[k] = True
                    continue
            if best < 0 or following[k] < best:
                best, which = following[k], k
        if best < 0:
            break
        pieces.append(message[at:best])
        pieces.append("***")
        at = best + len(forms[which])
    if at == 0:
        return message
    pieces.append(message[at:n])
    return "".join(pieces)


def _hide_key(message, key_value, key):
    if key_value is None or len(key) == 0:
        return message
    import urllib.parse
    quoted = repr(key)
    forms = [key,
             quoted[1:-1] if len(quoted) > 2 else "",
             urllib.parse.quote(key, "!#$%&'()*+,/:;=?@[]~"),
             urllib.parse.quote(key, "")]
    sent = _sent_form(key)
    if sent is not None:
        forms.append(sent)
    forms.sort(key=len, reverse=True)
    return _replace_first_of(message, forms)
