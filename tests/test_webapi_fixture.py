"""Checks of the HTTPS web-service stand-in, driven with plain requests."""

import json

import pytest
import requests

from tests.fixtures.webapi_server import DATA_DIR, SERVER_LIST_PATH, Reply, WebApiServer

LODGE = "getserverlist_cs2_lodge_retake.json"
RAPID = "getserverlist_cs2_rapidnetworks.json"


@pytest.fixture
def server(monkeypatch, no_proxy):
    with WebApiServer() as srv:
        monkeypatch.setenv("REQUESTS_CA_BUNDLE", srv.ca_bundle)
        yield srv
        assert srv.errors == []


def client_get(url, **kwargs):
    """The request exactly as the product's client sends it."""
    kwargs.setdefault("timeout", 5)
    with requests.Session() as session:
        reply = session.get(url, headers={"Connection": "close"}, verify=True, **kwargs)
        reply.close()
        return reply


def test_json_reply_over_trusted_tls_and_request_recorded(server):
    body = {"response": {"servers": [{"addr": "192.0.2.7:27015", "name": "Ünïcode ' name", "steamid": "1"}]}}
    server.set_default(Reply.json(body))

    reply = client_get(server.server_list_url("SECRETKEY", "192.0.2.7", 27015))

    assert reply.status_code == 200
    assert reply.headers["Content-Type"].startswith("application/json")
    assert reply.headers["Connection"] == "close"
    assert json.loads(reply.text) == body

    (rec,) = server.requests
    assert rec.method == "GET"
    assert rec.path == SERVER_LIST_PATH
    # requests percent-encodes the backslashes; the ':' of the address stays.
    assert rec.raw_query == "key=SECRETKEY&filter=%5Cappid%5C730%5Cgameaddr%5C192.0.2.7:27015%5C&limit=1"
    assert (rec.key, rec.filter, rec.limit) == ("SECRETKEY", "\\appid\\730\\gameaddr\\192.0.2.7:27015\\", "1")
    assert rec.filter_fields == {"appid": "730", "gameaddr": "192.0.2.7:27015"}
    assert rec.headers["connection"] == "close"


@pytest.mark.parametrize(
    "ip, port, expected",
    [
        ("5.180.107.83", 27015, LODGE),
        ("102.216.74.10", 27015, RAPID),
        ("102.216.74.10", 27016, "default"),  # same IP, other port: no route
        ("5.180.107.8", 27015, "default"),  # IP is a prefix of a routed one
    ],
)
def test_gameaddr_routing(server, ip, port, expected):
    server.set_default(Reply.from_file("getserverlist_no_match_empty.json"))
    server.route("5.180.107.83:27015", Reply.from_file(LODGE))
    server.route(("102.216.74.10", 27015), Reply.from_file(RAPID))

    reply = client_get(server.server_list_url("K", ip, port))

    name = "getserverlist_no_match_empty.json" if expected == "default" else expected
    assert reply.content == (DATA_DIR / name).read_bytes()
    assert server.requests[-1].gameaddr == f"{ip}:{port}"


def test_bad_key_403_html_body_served_with_its_status(server):
    server.set_default(Reply.from_file("error_bad_key_403_body.html", status=403))

    reply = client_get(server.server_list_url("BADKEY", "192.0.2.1", 27015))

    assert reply.status_code == 403
    assert reply.headers["Content-Type"].startswith("text/html")
    assert reply.content == (DATA_DIR / "error_bad_key_403_body.html").read_bytes()


def test_unknown_path_is_404_and_recorded(server):
    reply = client_get(server.base_url + "/IGameServersService/GetServerList/v2/?key=K")

    assert reply.status_code == 404
    assert reply.content
    assert [r.path for r in server.requests] == ["/IGameServersService/GetServerList/v2/"]


def test_certificate_from_other_ca_is_rejected(monkeypatch, no_proxy):
    with WebApiServer(trusted=False) as srv:
        monkeypatch.setenv("REQUESTS_CA_BUNDLE", srv.ca_bundle)
        with pytest.raises(requests.exceptions.SSLError):
            client_get(srv.server_list_url("K", "192.0.2.1", 27015))
        # The handshake failed before any HTTP was spoken.
        assert srv.requests == []


def test_delayed_reply_times_out_client_and_does_not_block_others(server):
    # The delay is far longer than anything the test waits for: stop() must
    # cut it short (it raises if the handler thread outlives its join bound).
    server.route("192.0.2.1:27015", Reply.json({"response": {}}, delay=30.0))

    with pytest.raises(requests.exceptions.Timeout):
        client_get(server.server_list_url("K", "192.0.2.1", 27015), timeout=0.5)

    # The slow handler is still sleeping; another request is answered anyway.
    reply = client_get(server.server_list_url("K", "192.0.2.2", 27015))
    assert reply.status_code == 200
    assert [r.gameaddr for r in server.requests] == ["192.0.2.1:27015", "192.0.2.2:27015"]


@pytest.mark.parametrize("close, same_connection", [(True, False), (False, True)])
def test_connection_close_header_decides_reuse(request, monkeypatch, no_proxy, close, same_connection):
    headers = {"Connection": "close"} if close else {}
    # The session is closed only after the server: stop() must hang up an
    # idle kept-alive connection rather than wait for the client.
    if not close:
        request.getfixturevalue("hang_up")
    with requests.Session() as session, WebApiServer() as srv:
        monkeypatch.setenv("REQUESTS_CA_BUNDLE", srv.ca_bundle)
        url = srv.server_list_url("K", "192.0.2.1", 27015)
        for _ in range(2):
            reply = session.get(url, headers=headers, verify=True, timeout=5)
            assert reply.status_code == 200
            assert (reply.headers.get("Connection") == "close") == close
        ports = {r.client_address[1] for r in srv.requests}
        assert (len(ports) == 1) == same_connection
    assert srv.errors == []
