#!/usr/bin/python3 -S
"""Self-tests of the intake service stand-in. Run: /usr/bin/python3 -S -B test_standin.py [TestClass ...]"""

import datetime
import gzip
import http.client
import json
import os
import queue
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN = os.path.join(HERE, "standin.py")
MAKE_CA = os.path.join(HERE, "make-test-ca")
PYTHON = "/usr/bin/python3"  # Debian's own interpreter, never a version manager's shim on PATH
OPS = "/wexlo/api/lurmo/desktop/"
# Waits for what must come (a start, a line, an answer): only a hang takes this long, also on a loaded
# machine. Tests of a time-out use short client limits against answers held far longer.
START_DEADLINE = 120
ANSWER_LIMIT = 120


class Standin:
    """One stand-in process: started with a pipe as stdin, so it ends when the test ends."""

    def __init__(self, *args):
        env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
        self.proc = subprocess.Popen([PYTHON, "-S", "-B", STANDIN, "--port", "0", "--exit-on-stdin-eof"]
                                     + list(args), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env)
        self.lines = queue.Queue()
        threading.Thread(target=self._pump, daemon=True).start()
        self.url = self._expect("LISTENING ").split(" ", 1)[1]
        self.port = int(self.url.rsplit(":", 1)[1])
        self.tls_url = self._expect("LISTENING_TLS ").split(" ", 1)[1] if "--tls-cert" in args else None

    def _pump(self):
        for raw in self.proc.stdout:
            self.lines.put(raw.decode("utf-8").rstrip("\n"))
        self.lines.put(None)

    def _expect(self, prefix, timeout=START_DEADLINE):
        line = self.lines.get(timeout=timeout)
        if line is None or not line.startswith(prefix):
            raise AssertionError("expected %r, got %r (stderr: %s)" % (prefix, line, self.proc.stderr.read()))
        return line

    def next_line(self, timeout=ANSWER_LIMIT):
        return self.lines.get(timeout=timeout)

    def stop(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        if self.proc.poll() is None:
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for f in (self.proc.stdout, self.proc.stderr):
            f.close()

    # ---- HTTP helpers --------------------------------------------------------------------------------
    def request(self, method, path, body=None, headers=None, timeout=ANSWER_LIMIT, base=None, context=None):
        base = base or self.url
        req = urllib.request.Request(base + path, data=body, method=method, headers=headers or {})
        try:
            with urllib.request.urlopen(req, timeout=timeout, context=context) as r:
                return r.status, dict((k.lower(), v) for k, v in r.headers.items()), r.read()
        except urllib.error.HTTPError as e:
            return e.code, dict((k.lower(), v) for k, v in e.headers.items()), e.read()

    def op(self, operation, **form):
        body = urllib.parse.urlencode(form).encode()
        status, _, data = self.request("POST", OPS + operation, body,
                                       {"Content-Type": "application/x-www-form-urlencoded"})
        return status, json.loads(data.decode("utf-8"))

    def control(self, method, route, payload=None):
        body = json.dumps(payload).encode() if payload is not None else None
        status, _, data = self.request(method, "/__control/" + route, body,
                                       {"Content-Type": "application/json"} if body else {})
        return status, json.loads(data.decode("utf-8"))

    def script(self, responses, operation=None, path=None):
        payload = {"responses": responses}
        if operation:
            payload["operation"] = operation
        if path:
            payload["path"] = path
        status, answer = self.control("POST", "script", payload)
        assert status == 200, answer
        return answer

    def log(self):
        return self.control("GET", "log")[1]

    def login(self, mobile="13800138000", code="1234"):
        status, ans = self.op("Verify", mobile=mobile, code=code)
        assert ans["code"] == 0, ans
        return ans["data"]["token"]


def raw_exchange(port, data, timeout=ANSWER_LIMIT):
    """Send raw bytes, read until the server closes or the time-out; answer what came back."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        out = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                out += chunk
        except socket.timeout:
            pass
        return out


PHONE = {
    "sku_id": "", "serial_number": "F17FQ2XJ0DXK", "imei1": "353039114829170", "model_type": "iPhone13,2",
    "system_version": "17.5.1", "battery_health": "93", "charge_count": "412", "sales_model": "MGH83",
    "ecid": "0x1C35A20E61002E", "udid": "00008101-001C35A20E61002E", "jailbreak_status": "false",
    "activation_status": "已激活", "id_lock_status": "有锁", "sales_region": "CH/A",
    "read_time": "2024-05-01 10:00:00",
}

RECORD_KEYS = [
    "id", "create_date", "update_date", "lurmo_user_id", "sku_id", "serial_number", "imei1", "model_type",
    "system_version", "battery_health", "charge_count", "sales_model", "production_date", "ecid", "udid",
    "jailbreak_status", "activation_status", "id_lock_status", "icloud_status", "warranty_period",
    "sales_region", "cpu_info", "wifi_info", "condition", "purchase_cost", "market_price", "sale_price",
    "state", "read_time", "inbound_time", "product_name", "color", "storage", "condition_cn",
]
INT_KEYS = {"condition", "purchase_cost", "market_price", "sale_price", "state"}


class StandinStateful(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = Standin("--sms-code", "1234")

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()

    def setUp(self):
        self.assertEqual(self.s.control("POST", "reset")[0], 200)

    def assert_record_shape(self, rec):
        self.assertEqual(list(rec.keys()), RECORD_KEYS)
        for k, v in rec.items():
            self.assertIsInstance(v, int if k in INT_KEYS else str, k)
            if k in INT_KEYS:
                self.assertNotIsInstance(v, bool)

    def test_walk(self):
        s = self.s
        # SendSms: bad numbers refused, a good one prints the SMS line
        for bad in ("1380013800", "138001380000", "23800138000", "1380013800x", "+8613800138"):
            self.assertEqual(s.op("SendSms", mobile=bad)[1]["code"], 1001, bad)
        st, ans = s.op("SendSms", mobile="13800138000")
        self.assertEqual((st, ans), (200, {"code": 0, "msg": "验证码已发送", "data": None}))
        self.assertEqual(s.next_line(), "SMS 13800138000 1234")
        # Verify: wrong code refused, right one answers the login data
        self.assertEqual(s.op("Verify", mobile="13800138000", code="9999")[1]["code"], 1002)
        self.assertEqual(s.op("Verify", mobile="", code="1234")[1]["code"], 1001)
        ans = s.op("Verify", mobile="13800138000", code="1234")[1]
        self.assertEqual(ans["code"], 0)
        data = ans["data"]
        self.assertEqual(sorted(data), ["expire_time", "nick_name", "shop_name", "shop_qr", "token"])
        self.assertEqual(data["expire_time"], 7200)
        self.assertTrue(data["token"] and data["nick_name"] and data["shop_name"])
        st, hdr, png = s.request("GET", urllib.parse.urlsplit(data["shop_qr"]).path)
        self.assertEqual((st, hdr["content-type"], png[:8]), (200, "image/png", b"\x89PNG\r\n\x1a\n"))
        token = data["token"]

        # ReadPhone: new record, same UDID again keeps the id, a second phone gets a new id
        ans = s.op("ReadPhone", token=token, **PHONE)[1]
        self.assertEqual(ans["code"], 0)
        first_id = ans["data"]["id"]
        self.assertEqual(ans["data"], {"id": first_id, "state": 0})
        self.assertIsInstance(first_id, str)
        again = dict(PHONE, battery_health="92")
        self.assertEqual(s.op("ReadPhone", token=token, **again)[1]["data"], {"id": first_id, "state": 0})
        xr = dict(PHONE, udid="00008020-000E48D1372A802E", serial_number="F2LXR8KDKXKQ", imei1="357392091834655",
                  model_type="iPhone11,8", sales_model="MRY42", sales_region="ZD/A",
                  read_time="2024-05-02 09:30:00")
        second_id = s.op("ReadPhone", token=token, **xr)[1]["data"]["id"]
        self.assertNotEqual(first_id, second_id)
        self.assertEqual(s.op("ReadPhone", token=token, **dict(PHONE, udid=""))[1]["code"], 400)

        # more records on other days, added directly
        extra = [{"udid": "U-%d" % i, "serial_number": "SER%d" % i, "product_name": "iPhone 11",
                  "read_time": "2024-05-0%d 12:00:00" % (3 + i % 2)} for i in range(5)]
        self.assertEqual(s.control("POST", "records", {"records": extra})[0], 200)

        def query(**kw):
            form = {"keyword": "", "bt": "", "et": "", "page": "1", "page_size": "20"}
            form.update(kw)
            return s.op("QueryInboundRecord", token=token, **form)[1]

        everything = query()
        self.assertEqual(everything["code"], 0)
        self.assertEqual(everything["data"]["total"], 7)
        for rec in everything["data"]["list"]:
            self.assert_record_shape(rec)
        rec1 = next(r for r in everything["data"]["list"] if r["id"] == first_id)
        self.assertEqual((rec1["battery_health"], rec1["product_name"], rec1["color"], rec1["storage"]),
                         ("92", "iPhone 12", "黑色", "128GB"))
        times = [r["read_time"] for r in everything["data"]["list"]]
        self.assertEqual(times, sorted(times, reverse=True))

        cases = [  # (form, expected ids or count)
            ({"keyword": "f2lxr8"}, [second_id]),                       # serial, case-insensitive
            ({"keyword": " 353039114829170 "}, [first_id]),              # IMEI, trimmed
            ({"keyword": "00008101"}, [first_id]),                       # UDID
            ({"keyword": "mry42"}, [second_id]),                         # model number
            ({"keyword": "nothing-like-this"}, []),
            ({"bt": "2024-05-01 00:00:00", "et": "2024-05-01 23:59:59"}, [first_id]),
            ({"bt": "2024-05-02 09:30:00", "et": "2024-05-02 09:30:00"}, [second_id]),  # bounds inclusive
            ({"bt": "2024-05-02"}, 6),
            ({"et": "2024-05-02"}, 2),
        ]
        for form, want in cases:
            got = query(**form)["data"]
            if isinstance(want, list):
                self.assertEqual([r["id"] for r in got["list"]], want, form)
                self.assertEqual(got["total"], len(want), form)
            else:
                self.assertEqual(got["total"], want, form)
        for bad in ({"bt": "2024/05/01"}, {"et": "yesterday"}, {"page": "x"}, {"page_size": "1.5"}):
            self.assertEqual(query(**bad)["code"], 400, bad)

        # paging: 7 records, 3 a page
        pages = [query(page=str(p), page_size="3")["data"] for p in (1, 2, 3, 4)]
        self.assertEqual([len(p["list"]) for p in pages], [3, 3, 1, 0])
        self.assertTrue(all(p["total"] == 7 for p in pages))
        ids = [r["id"] for p in pages for r in p["list"]]
        self.assertEqual(ids, [r["id"] for r in everything["data"]["list"]])
        self.assertEqual(len(query(page="0", page_size="-1")["data"]["list"]), 7)  # clamped to 1 and 20

        # QueryCondition: the service table, other order than the UI's built-in one
        cond = s.op("QueryCondition", token=token)[1]
        self.assertEqual(cond["code"], 0)
        table = cond["data"]["condition"]
        self.assertEqual(len(table), 15)
        self.assertEqual(table["-4"], "9成新")
        self.assertEqual([k for k in table if k.startswith("-")], ["-1", "-2", "-3", "-4"])

        # Inbound: bad forms refused, unknown condition refused, good list stocks
        item = {"id": first_id, "condition": -4, "purchase_cost": 1200, "market_price": 0, "sale_price": 1500}
        for bad in ("not json", json.dumps(item), json.dumps([dict(item, condition="-4")]),
                    json.dumps([{"condition": -4, "purchase_cost": 1, "market_price": 0, "sale_price": 0}])):
            self.assertEqual(s.op("Inbound", token=token, req_list=bad)[1]["code"], 400, bad)
        self.assertEqual(s.op("Inbound", token=token)[1]["code"], 400)
        ans = s.op("Inbound", token=token, req_list=json.dumps([item, dict(item, id=second_id, condition=99)]))[1]
        self.assertEqual(ans["code"], 1003)
        self.assertEqual(query(keyword=first_id)["data"]["list"][0]["state"], 0)  # nothing stocked
        self.assertEqual(s.op("Inbound", token=token, req_list="[]")[1], {"code": 0, "msg": "success",
                                                                         "data": {"suc_total": 0}})
        ans = s.op("Inbound", token=token, req_list=json.dumps([item, dict(item, id="no-such-id")]))[1]
        self.assertEqual(ans["data"], {"suc_total": 1})
        stocked = query(keyword=first_id)["data"]["list"][0]
        self.assertEqual((stocked["state"], stocked["condition"], stocked["condition_cn"],
                          stocked["purchase_cost"], stocked["sale_price"]), (1, -4, "9成新", 1200, 1500))
        self.assertTrue(stocked["inbound_time"])
        # reading a stocked phone again answers its state and leaves it alone
        self.assertEqual(s.op("ReadPhone", token=token, **dict(PHONE, battery_health="50"))[1]["data"],
                         {"id": first_id, "state": 1})
        self.assertEqual(query(keyword=first_id)["data"]["list"][0]["battery_health"], "92")

        # Remove: comma-separated ids, unknown ignored, empty refused
        self.assertEqual(s.op("Remove", token=token, ids="")[1]["code"], 400)
        ans = s.op("Remove", token=token, ids="%s, %s,zzz" % (first_id, second_id))[1]
        self.assertEqual(ans, {"code": 0, "msg": "success", "data": {"removed": 2}})
        self.assertEqual(query()["data"]["total"], 5)

        # QuerySku: full key, bare model number, unknown
        for code, name in (("MLPF3 CH/A", "iPhone 13"), ("MGH83 CH/A", "iPhone 12"), ("MRY42", "iPhone XR")):
            ans = s.op("QuerySku", sku_code=code, token=token)[1]
            self.assertEqual(ans["code"], 0, code)
            row = ans["data"]["row"]
            self.assertEqual(list(row), ["id", "create_date", "update_date", "if_del", "sku_id", "sku_code",
                                         "color_en", "a_number", "product_name", "color_cn", "storage"])
            self.assertEqual(row["product_name"], name)
            self.assertIs(type(row["if_del"]), int)
            self.assertTrue(all(isinstance(v, str) for k, v in row.items() if k != "if_del"))
        self.assertEqual(s.op("QuerySku", sku_code="ZZZ99 LL/A", token=token)[1],
                         {"code": 1004, "msg": "未找到该型号的SKU信息", "data": None})

    def test_random_sms_code_is_single_use(self):
        s = Standin()
        try:
            s.op("SendSms", mobile="13900000001")
            line = s.next_line()
            self.assertRegex(line, r"^SMS 13900000001 \d{4}$")
            code = line.split()[2]
            self.assertEqual(s.op("Verify", mobile="13900000002", code=code)[1]["code"], 1002)
            self.assertEqual(s.op("Verify", mobile="13900000001", code=code)[1]["code"], 0)
            self.assertEqual(s.op("Verify", mobile="13900000001", code=code)[1]["code"], 1002)
            # an SMS code runs out after its lifetime
            s.op("SendSms", mobile="13900000001")
            code = s.next_line().split()[2]
            s.control("POST", "clock", {"advance_seconds": 301})
            self.assertEqual(s.op("Verify", mobile="13900000001", code=code)[1]["code"], 1002)
        finally:
            s.stop()

    def test_token_refusals(self):
        s = self.s
        token = s.login()
        guarded = ["ReadPhone", "QueryInboundRecord", "Inbound", "QueryCondition", "Remove", "QuerySku"]
        for op in guarded:
            self.assertEqual(s.op(op)[1], {"code": 401, "msg": "请先登录", "data": None}, op)
            self.assertEqual(s.op(op, token="0" * 32)[1]["code"], 401, op)
            self.assertEqual(s.op(op, token="0" * 32)[1]["msg"], "登录已过期，请重新登录", op)
            self.assertNotEqual(s.op(op, token=token, ids="x", sku_code="MGH83", udid="u")[1]["code"], 401, op)
        # the token runs out after its lifetime (server clock moved, no sleeping)
        s.control("POST", "clock", {"advance_seconds": 7199})
        self.assertEqual(s.op("QueryCondition", token=token)[1]["code"], 0)
        s.control("POST", "clock", {"advance_seconds": 1})
        self.assertEqual(s.op("QueryCondition", token=token)[1],
                         {"code": 401, "msg": "登录已过期，请重新登录", "data": None})
        state = s.control("GET", "state")[1]
        self.assertEqual([t["valid"] for t in state["tokens"]], [False])
        # SendSms and Verify never need a token
        self.assertEqual(s.op("SendSms", mobile="13800138000")[1]["code"], 0)
        s.next_line()

    def test_errors_of_the_route(self):
        s = self.s
        st, _, body = s.request("POST", OPS + "Nope", b"a=1", {"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual((st, json.loads(body)["code"]), (404, 404))
        st, _, body = s.request("GET", OPS + "QueryCondition")
        self.assertEqual((st, json.loads(body)["code"]), (405, 405))
        st, _, body = s.request("POST", OPS + "SendSms", b'{"mobile":"13800138000"}',
                                {"Content-Type": "application/json"})
        self.assertEqual((st, json.loads(body)["code"]), (415, 415))
        st, _, body = s.request("GET", "/elsewhere")
        self.assertEqual((st, json.loads(body)), (404, {"code": 404, "msg": "not found", "data": None}))
        # a base URL with a path in front still reaches the operation
        st, _, body = s.request("POST", "/base/path" + OPS + "SendSms", b"mobile=13800138000",
                                {"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual((st, json.loads(body)["code"]), (200, 0))
        s.next_line()

    def test_seed_and_reset(self):
        s = Standin("--seed", "--sms-code", "1234")
        try:
            token = s.login()
            recs = s.control("GET", "state")[1]["records"]
            self.assertEqual(len(recs), 5)
            today = datetime.date.today()
            days = {(today - datetime.timedelta(days=d)).isoformat() for d in range(3)}
            self.assertTrue(all(r["read_time"][:10] in days for r in recs))
            self.assertEqual(sorted(r["state"] for r in recs), [0, 0, 0, 1, 2])
            day = today.isoformat()
            got = s.op("QueryInboundRecord", token=token, keyword="", bt=day + " 00:00:00",
                       et=day + " 23:59:59", page="1", page_size="100")[1]["data"]
            self.assertEqual(got["total"], 2)
            s.op("Remove", token=token, ids=",".join(r["id"] for r in recs))
            self.assertEqual(s.control("GET", "state")[1]["records"], [])
            s.control("POST", "reset")
            state = s.control("GET", "state")[1]
            self.assertEqual(len(state["records"]), 5)
            self.assertEqual(state["tokens"], [])
        finally:
            s.stop()


class StandinScripted(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = Standin("--mode", "scripted")

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()

    def setUp(self):
        self.s.control("POST", "reset")

    def conn(self, timeout=ANSWER_LIMIT):
        return http.client.HTTPConnection("127.0.0.1", self.s.port, timeout=timeout)

    def post(self, path, body=b"a=1", timeout=ANSWER_LIMIT):
        c = self.conn(timeout)
        self.addCleanup(c.close)
        c.request("POST", path, body, {"Content-Type": "application/x-www-form-urlencoded"})
        return c, c.getresponse()

    def test_default_and_verbatim(self):
        s = self.s
        c, r = self.post(OPS + "Remove")
        self.assertEqual((r.status, json.loads(r.read())), (404, {"code": 404, "msg": "no script", "data": None}))
        s.script([{"status": 500, "body": "{\"code\":0, \"msg\":\"x\"}  trailing", "headers": {"X-A": ["1", "2"],
                                                                                          "Content-Type": "text/plain"}},
                  {"json": {"code": 1, "msg": "删除失败", "data": None}}], operation="Remove")
        c, r = self.post(OPS + "Remove")
        self.assertEqual(r.status, 500)
        self.assertEqual(r.read(), b"{\"code\":0, \"msg\":\"x\"}  trailing")
        self.assertEqual(r.getheader("Content-Type"), "text/plain")
        self.assertEqual(r.headers.get_all("X-A"), ["1", "2"])
        c, r = self.post("/prefix" + OPS + "Remove")  # an operation script matches behind any prefix
        self.assertEqual(r.getheader("Content-Type"), "application/json")
        self.assertEqual(json.loads(r.read().decode()), {"code": 1, "msg": "删除失败", "data": None})
        c, r = self.post(OPS + "Remove")  # queue used up
        self.assertEqual(r.status, 404)
        r.read()
        s.script([{"body_base64": "/w=="}], path="/raw")
        _, r = self.post("/raw")
        self.assertEqual(r.read(), b"\xff")
        # bad scripts are refused
        for bad in ({"operation": "Remove", "responses": [{"stauts": 200}]},
                    {"operation": "Remove", "responses": [{"body": "a", "json": 1}]},
                    {"operation": "Remove", "responses": [{"headers": {"X": "a\r\nY: b"}}]},
                    {"responses": []}):
            self.assertEqual(s.control("POST", "script", bad)[0], 400, bad)

    def test_delays(self):
        s = self.s
        s.script([{"delay_before_headers_ms": 400, "json": {"code": 0}},
                  {"delay_after_headers_ms": 10000, "body": "late"}], operation="QuerySku")
        t0 = time.monotonic()
        _, r = self.post(OPS + "QuerySku")
        self.assertGreaterEqual(time.monotonic() - t0, 0.35)
        self.assertEqual(json.loads(r.read()), {"code": 0})
        t0 = time.monotonic()
        _, r = self.post(OPS + "QuerySku")
        headers_at = time.monotonic() - t0
        self.assertEqual(r.status, 200)
        body = r.read()
        self.assertGreaterEqual(time.monotonic() - t0, 9.95)
        self.assertLess(headers_at, 9)  # the headers come at once, the body 10 s later
        self.assertEqual(body, b"late")
        # a client that gives up before the delay sees a time-out
        s.script([{"delay_before_headers_ms": 600000, "json": {}}], operation="QuerySku")
        with self.assertRaises(socket.timeout):
            self.post(OPS + "QuerySku", timeout=0.3)

    def test_partial_body_then_close(self):
        self.s.script([{"partial_body_then_close": 5, "body": "{\"code\":0,\"msg\":\"\"}"}], operation="Verify")
        _, r = self.post(OPS + "Verify")
        self.assertEqual(r.getheader("Content-Length"), "19")
        with self.assertRaises(http.client.IncompleteRead) as cm:
            r.read()
        self.assertEqual(cm.exception.partial, b"{\"cod")

    def test_no_answer(self):
        s = self.s
        s.script([{"no_answer": True}], operation="ReadPhone")
        t0 = time.monotonic()
        with self.assertRaises(socket.timeout):
            self.post(OPS + "ReadPhone", body=b"udid=x", timeout=0.5)
        self.assertLess(time.monotonic() - t0, 60)  # the client's limit, not the server's (never)
        self.assertEqual([e["form"] for e in s.log()], [{"udid": "x"}])
        # the server still answers others meanwhile and afterwards
        _, r = self.post(OPS + "ReadPhone")
        self.assertEqual(r.status, 404)

    def test_gzip(self):
        payload = {"code": 0, "msg": "成功", "data": {"condition": {"1": "全新"}}}
        self.s.script([{"gzip": True, "json": payload}], operation="QueryCondition")
        _, r = self.post(OPS + "QueryCondition")
        raw = r.read()
        self.assertEqual(r.getheader("Content-Encoding"), "gzip")
        self.assertEqual(int(r.getheader("Content-Length")), len(raw))
        self.assertEqual(json.loads(gzip.decompress(raw).decode()), payload)

    def test_redirect_chain(self):
        s = self.s
        s.script([{"redirect_to": "/b"}], path="/a")
        s.script([{"redirect_to": s.url + OPS + "Remove", "status": 301}], path="/b")
        s.script([{"json": {"code": 0, "msg": "", "data": None}}], operation="Remove")
        status, _, body = s.request("GET", "/a")
        self.assertEqual((status, json.loads(body)["code"]), (200, 0))
        self.assertEqual([e["path"] for e in s.log()], ["/a", "/b", OPS + "Remove"])
        s.script([{"redirect_to": "/c", "status": 307, "body": "moved"}], path="/a")
        c, r = self.post("/a")
        self.assertEqual((r.status, r.getheader("Location"), r.read()), (307, "/c", b"moved"))

    def test_passthrough_in_stateful_mode(self):
        s = Standin("--sms-code", "1234")
        try:
            s.script([{"passthrough": True, "delay_before_headers_ms": 300, "gzip": True}], operation="Verify")
            req = urllib.request.Request(s.url + OPS + "Verify", data=b"mobile=13800138000&code=1234",
                                         headers={"Content-Type": "application/x-www-form-urlencoded"})
            t0 = time.monotonic()
            with urllib.request.urlopen(req, timeout=ANSWER_LIMIT) as r:
                raw = r.read()
                self.assertEqual(r.headers["Content-Encoding"], "gzip")
            self.assertGreaterEqual(time.monotonic() - t0, 0.25)
            ans = json.loads(gzip.decompress(raw))
            self.assertEqual(ans["code"], 0)
            self.assertIn("token", ans["data"])
            self.assertEqual(len(s.control("GET", "state")[1]["tokens"]), 1)
        finally:
            s.stop()


class StandinTls(unittest.TestCase):
    def test_tls_with_test_ca(self):
        with tempfile.TemporaryDirectory() as d:
            r = subprocess.run([PYTHON, "-S", "-B", MAKE_CA, d], capture_output=True, timeout=300)
            self.assertEqual(r.returncode, 0, r.stderr)
            for name in ("ca", "server", "wronghost", "selfsigned"):
                self.assertEqual(os.stat(os.path.join(d, name + ".key")).st_mode & 0o777, 0o600)
            s = Standin("--sms-code", "1234", "--tls-cert", os.path.join(d, "server.crt"),
                        "--tls-key", os.path.join(d, "server.key"))
            try:
                self.assertTrue(s.tls_url.startswith("https://127.0.0.1:"))
                trusted = ssl.create_default_context(cafile=os.path.join(d, "ca.crt"))
                st, _, body = s.request("POST", OPS + "SendSms", b"mobile=13800138000", base=s.tls_url,
                                        context=trusted,
                                        headers={"Content-Type": "application/x-www-form-urlencoded"})
                self.assertEqual((st, json.loads(body)["code"]), (200, 0))
                self.assertEqual(s.next_line(), "SMS 13800138000 1234")
                # by name too
                st, _, _ = s.request("GET", "/x", base=s.tls_url.replace("127.0.0.1", "localhost"),
                                     context=trusted)
                self.assertEqual(st, 404)
                # the system trust store does not know the test CA
                with self.assertRaises(urllib.error.URLError) as cm:
                    s.request("GET", "/x", base=s.tls_url, context=ssl.create_default_context())
                self.assertIsInstance(cm.exception.reason, ssl.SSLCertVerificationError)
                # a failed handshake does not disturb the server; plain HTTP still runs beside it
                self.assertEqual(s.request("GET", "/x")[0], 404)
                self.assertEqual([e["scheme"] for e in s.log()], ["https", "https", "http"])
            finally:
                s.stop()
            # the wrong-host certificate fails the host-name check with the same CA
            s = Standin("--tls-cert", os.path.join(d, "wronghost.crt"), "--tls-key", os.path.join(d, "wronghost.key"))
            try:
                with self.assertRaises(urllib.error.URLError) as cm:
                    s.request("GET", "/x", base=s.tls_url,
                              context=ssl.create_default_context(cafile=os.path.join(d, "ca.crt")))
                self.assertIsInstance(cm.exception.reason, ssl.SSLCertVerificationError)
            finally:
                s.stop()


class StandinLog(unittest.TestCase):
    def test_log_contents(self):
        with tempfile.TemporaryDirectory() as d:
            logfile = os.path.join(d, "requests.jsonl")
            s = Standin("--mode", "scripted", "--log", logfile)
            try:
                body = "sku_code=MLPF3+CH%2FA&token=t%26k&name=%E4%B8%AD&dup=1&dup=2&empty=".encode()
                s.request("POST", OPS + "QuerySku?x=1&y=%20", body,
                          {"Content-Type": "application/x-www-form-urlencoded; charset=utf-8", "X-Custom-Head": "V"})
                s.request("POST", "/json/here", b'{"a":1}', {"Content-Type": "application/json"})
                s.request("PUT", "/bad/utf8", b"a=\xff", {"Content-Type": "application/x-www-form-urlencoded"})
                s.control("GET", "log")  # control requests are not logged
                log = s.log()
                self.assertEqual(len(log), 3)
                first = log[0]
                self.assertEqual(set(first), {"method", "path", "query", "headers", "body", "form", "time", "scheme"})
                self.assertEqual((first["method"], first["path"], first["query"]), ("POST", OPS + "QuerySku", "x=1&y=%20"))
                self.assertEqual(first["headers"]["x-custom-head"], "V")
                self.assertEqual(first["headers"]["content-type"], "application/x-www-form-urlencoded; charset=utf-8")
                self.assertEqual(first["headers"]["content-length"], str(len(body)))
                self.assertTrue(all(k == k.lower() for k in first["headers"]))
                self.assertEqual(first["body"], body.decode())
                self.assertEqual(first["form"], {"sku_code": "MLPF3 CH/A", "token": "t&k", "name": "中", "dup": "2",
                                                 "empty": ""})
                self.assertEqual((log[1]["body"], log[1]["form"]), ('{"a":1}', {}))
                self.assertEqual((log[2]["method"], log[2]["body"], log[2]["form"]), ("PUT", "a=\ufffd", {"a": "\ufffd"}))
                with open(logfile, encoding="utf-8") as f:
                    lines = [json.loads(line) for line in f]
                self.assertEqual(lines, log)
                s.control("POST", "reset")
                self.assertEqual(s.log(), [])
            finally:
                s.stop()


class StandinRobust(unittest.TestCase):
    def test_malformed_requests_do_not_kill_it(self):
        s = Standin("--sms-code", "1234")
        try:
            garbage = [
                b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + b"\x00" * 40,   # a TLS hello on the plain port
                b"NONSENSE\r\n\r\n",
                b"POST " + OPS.encode() + b"SendSms HTTP/1.1\r\nContent-Length: -5\r\n\r\n",
                b"POST " + OPS.encode() + b"SendSms HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
                b"POST " + OPS.encode() + b"SendSms HTTP/1.1\r\nContent-Length: 100\r\n\r\nmobile=1",  # short
                b"POST " + OPS.encode() + b"SendSms HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
                b"GET /" + b"a" * 70000 + b" HTTP/1.1\r\n\r\n",
                b"",
            ]
            for g in garbage:
                raw_exchange(s.port, g, timeout=1)
            # chunked bodies are read
            out = raw_exchange(s.port, b"POST " + OPS.encode() + b"SendSms HTTP/1.1\r\nHost: x\r\n"
                               b"Content-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n"
                               b"Connection: close\r\n\r\n6\r\nmobile\r\nc\r\n=13800138000\r\n0\r\n\r\n")
            self.assertIn(b'"code": 0', out)
            self.assertEqual(s.next_line(), "SMS 13800138000 1234")
            self.assertEqual(s.op("SendSms", mobile="13800138001")[1]["code"], 0)
            self.assertIsNone(s.proc.poll())
        finally:
            s.stop()

    def test_signals_and_stdin_end_it_cleanly(self):
        for how in ("SIGTERM", "SIGINT", "stdin"):
            s = Standin("--mode", "scripted")
            try:
                # a stalled connection must not hold the exit
                s.script([{"no_answer": True}], operation="Remove")
                c = http.client.HTTPConnection("127.0.0.1", s.port, timeout=ANSWER_LIMIT)
                self.addCleanup(c.close)
                c.request("POST", OPS + "Remove", b"")
                deadline = time.monotonic() + ANSWER_LIMIT
                while not s.log() and time.monotonic() < deadline:
                    time.sleep(0.02)
                self.assertTrue(s.log(), how)  # the request is held
                t0 = time.monotonic()
                if how == "stdin":
                    s.proc.stdin.close()
                else:
                    s.proc.send_signal(getattr(signal, how))
                self.assertEqual(s.proc.wait(timeout=ANSWER_LIMIT), 0, how)  # the held request alone: forever
                self.assertLess(time.monotonic() - t0, 60, how)
                c.close()
            finally:
                s.stop()


LAUNCHER = os.path.join(HERE, "launcher.py")
LAUNCHER_DEADLINE = 120  # a launcher's `serve` or `stop` takes a minute at most; only a hang takes longer


def processes_running(needle):
    """How many processes have `needle` in their command line."""
    n = 0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if needle.encode() in f.read():
                    n += 1
        except OSError:
            pass
    return n


class StandinLauncher(unittest.TestCase):
    def launcher(self, *args):
        subprocess.run([PYTHON, "-S", LAUNCHER] + list(args), check=True, timeout=LAUNCHER_DEADLINE)

    def test_one_launcher_a_state_file_and_stop_ends_it(self):
        with tempfile.TemporaryDirectory() as d:
            state = os.path.join(d, "state.json")
            try:
                for _ in range(3):  # a setup run again (ctest --repeat) replaces the launcher, never adds one
                    self.launcher("serve", state)
                with open(state) as f:
                    url = json.load(f)["url"]
                self.assertTrue(url.startswith("http://127.0.0.1:"))
                self.assertEqual(processes_running(state), 1)
            finally:
                self.launcher("stop", state)
            self.assertEqual(processes_running(state), 0)
            self.assertFalse(os.path.exists(state))

    def test_a_launcher_leaves_a_state_file_that_names_another_in_place(self):
        # A launcher of a run that was cut short lives on and ends later, while its state file names the
        # launcher of a newer run: that file is the newer launcher's, and stays.
        with tempfile.TemporaryDirectory() as d:
            old_state, new_state = os.path.join(d, "old.json"), os.path.join(d, "new.json")
            try:
                self.launcher("serve", old_state)
                self.launcher("serve", new_state)
                with open(old_state) as f:
                    old = json.load(f)
                with open(new_state) as f:
                    newer = f.read()
                with open(old_state + ".tmp", "w") as f:
                    f.write(newer)
                os.replace(old_state + ".tmp", old_state)
                os.kill(old["pid"], signal.SIGTERM)  # the way it ends at its idle end too
                deadline = time.monotonic() + 120
                while processes_running(old_state) and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertEqual(processes_running(old_state), 0)
                with open(old_state) as f:
                    self.assertEqual(f.read(), newer)
                self.launcher("stop", old_state)  # the file names the newer launcher: stop ends that one
                self.assertEqual(processes_running(new_state), 0)
            finally:
                self.launcher("stop", old_state)
                self.launcher("stop", new_state)

    def test_a_stale_state_file_ends_no_stranger(self):
        stranger = subprocess.Popen(["/bin/sleep", "600"])
        try:
            with tempfile.TemporaryDirectory() as d:
                state = os.path.join(d, "state.json")
                with open(state, "w") as f:
                    json.dump({"url": "http://127.0.0.1:1", "pid": stranger.pid}, f)
                self.launcher("stop", state)
                self.assertIsNone(stranger.poll())
                self.launcher("serve", state)  # also when a new launcher takes the state file over
                self.assertIsNone(stranger.poll())
                self.launcher("stop", state)
        finally:
            stranger.kill()
            stranger.wait()


if __name__ == "__main__":
    unittest.main()
