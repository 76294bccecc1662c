import concurrent as concurrent
import enum as enum
import itertools as itertools
import json as json
import re as re
import socket as socket
import time as time
from collections.abc import Generator, Iterable
from typing import Any, TypeVar

import requests as requests

__all__ = ["t_valveServerQuery", "query_type"]

steam_web_api_base: str

_T = TypeVar("_T")

class TavoQueryError(Exception): ...

class query_type(enum.Enum):
    SteamAPI = 0
    A2S = 1

class t_valveServerQuery:
    class server_info:
        # What each backend stores (A2S reads text, the Web API decodes JSON; an error record
        # holds only the address, every other field at its default):
        #   field                      A2S   Web API   error record
        #   server_onlineplayer_count  str   int       None
        #   server_maxplayer_count     str   int       None
        #   timeout                    str   int (0)   None
        #   gametype                   None  str       None
        server_ip: str
        server_port: int
        server_name: str | None
        server_transname: None
        server_onlineplayer_count: str | int | None
        server_maxplayer_count: str | int | None
        server_mapname: str | None
        game: str | None
        timeout: str | int | None
        gametype: str | None
        querystatus: bool
        specmode: Any
        def __init__(
            self,
            server_ip: str,
            server_port: int,
            server_name: str | None = None,
            server_onlineplayer_count: str | int | None = None,
            server_maxplayer_count: str | int | None = None,
            server_mapname: str | None = None,
            game: str | None = None,
            timeout: str | int | None = None,
            gametype: str | None = None,
            querystatus: bool = False,
        ) -> None: ...
        def is_error(self) -> bool: ...
    timeout: float
    retrytimes: int
    encoding: str
    header: dict[str, str]
    session: requests.Session
    steamwebapikey: str
    def __init__(self, timeout: float, encoding: str, steamwebapikey: str, retrytimes: int = 0) -> None: ...
    @classmethod
    def resolve_domain_to_ip(cls, domain: str) -> str: ...
    def _a2s_toServerInfoClass(self, response_string: str) -> server_info: ...
    def _a2s_query_server(self, server_address: tuple[str, int]) -> str | None: ...
    def _steam_toServerInfoClass(self, response_string: str) -> server_info: ...
    def _steam_query_server(self, server_address: tuple[str, int]) -> str: ...
    def _batched(self, iterable: Iterable[_T], n: int | None) -> Generator[list[_T], None, None]: ...
    def query_servers(
        self,
        addresses: list[tuple[str, int]],
        q_type: query_type,
        max_workers: int | None = 5,
        group: int = 2,
        interval: float = 0.1,
    ) -> list[server_info]: ...
