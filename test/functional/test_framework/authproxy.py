"""A JSON-RPC client for the node's HTTP interface (standard library only)."""

import base64
import decimal
import http.client
import json
import socket
import urllib.parse

USER_AGENT = "QuendalTestFramework/0.1"


class JSONRPCException(Exception):
    """An error reply: code and message of the reply's error member."""

    def __init__(self, error, http_status=None):
        code = error.get("code") if isinstance(error, dict) else None
        message = error.get("message") if isinstance(error, dict) else str(error)
        super().__init__(f"{message} ({code})")
        self.error = error
        self.code = code
        self.message = message
        self.http_status = http_status


def _encode_decimal(value):
    if isinstance(value, decimal.Decimal):
        return float(value)
    raise TypeError(f"{value!r} is not JSON serialisable")


class AuthServiceProxy:
    """Calls methods of a node by attribute: proxy.getblockcount().

    Credentials come from the URL (http://user:password@host:port/path). Each
    call opens its own connection, so one proxy may serve several threads.
    """

    def __init__(self, url, timeout=30, method=None):
        self._url = urllib.parse.urlparse(url)
        self._timeout = timeout
        self._method = method
        user = urllib.parse.unquote(self._url.username or "")
        password = urllib.parse.unquote(self._url.password or "")
        self._auth = "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()
        self._id = 0

    def __getattr__(self, name):
        if name.startswith("__") and name.endswith("__"):
            raise AttributeError(name)
        method = name if self._method is None else f"{self._method}.{name}"
        proxy = AuthServiceProxy.__new__(AuthServiceProxy)
        proxy.__dict__.update(self.__dict__)
        proxy._method = method
        return proxy

    def _post(self, body):
        path = self._url.path or "/"
        conn = http.client.HTTPConnection(self._url.hostname, self._url.port, timeout=self._timeout)
        try:
            conn.request("POST", path, body, {
                "Host": self._url.hostname,
                "User-Agent": USER_AGENT,
                "Authorization": self._auth,
                "Content-type": "application/json",
            })
            response = conn.getresponse()
            data = response.read()
        finally:
            conn.close()
        return response.status, response.getheader("Content-Type", ""), data

    def _decode(self, status, content_type, data):
        if not data:
            raise JSONRPCException({"code": -342, "message": f"empty reply with HTTP status {status}"}, status)
        if "application/json" not in content_type:
            raise JSONRPCException({"code": -342, "message": f"non-JSON reply with HTTP status {status}: {data[:200]!r}"},
                                   status)
        return json.loads(data.decode("utf-8"), parse_float=decimal.Decimal)

    def request(self, method, params):
        """One call; the result, or JSONRPCException with the error's code and message."""
        self._id += 1
        body = json.dumps({"jsonrpc": "2.0", "method": method, "params": params, "id": self._id},
                          default=_encode_decimal)
        status, content_type, data = self._post(body)
        reply = self._decode(status, content_type, data)
        if reply.get("error") is not None:
            raise JSONRPCException(reply["error"], status)
        if "result" not in reply:
            raise JSONRPCException({"code": -343, "message": "missing JSON-RPC result"}, status)
        return reply["result"]

    def __call__(self, *args, **kwargs):
        if args and kwargs:
            raise ValueError("positional and named arguments cannot be mixed")
        return self.request(self._method, kwargs if kwargs else list(args))

    def batch(self, calls):
        """Sends a list of request objects (see batch_entry) at once; the list of replies."""
        status, content_type, data = self._post(json.dumps(calls, default=_encode_decimal))
        reply = self._decode(status, content_type, data)
        if isinstance(reply, dict) and reply.get("error") is not None:
            raise JSONRPCException(reply["error"], status)
        return reply

    def raw_post(self, body):
        """Posts body unchanged; (HTTP status, body bytes). For tests of malformed requests."""
        status, _content_type, data = self._post(body)
        return status, data


def batch_entry(method, params, request_id):
    return {"jsonrpc": "2.0", "method": method, "params": params, "id": request_id}


def port_open(host, port, timeout=0.5):
    """True when something accepts TCP connections on host:port."""
    try:
        with socket.create_connection((host, port), timeout=timeout):
            return True
    except OSError:
        return False
