#!/usr/bin/python3 -S
"""Intake service stand-in: a local HTTP(S) server for tests and the demo.

See README.md next to this file for the command line, the stateful semantics, the control routes and the
scripted answers. Python 3 standard library only.
"""

import argparse
import base64
import copy
import datetime
import gzip
import http.server
import json
import os
import re
import secrets
import select
import signal
import socket
import socketserver
import ssl
import struct
import sys
import threading
import time
import urllib.parse
import zlib

SERVICE_PREFIX = "/wexlo/api/lurmo/desktop/"
SERVICE_PATH_RE = re.compile(r"^(.*)/wexlo/api/lurmo/desktop/([^/]*)$")
OPERATIONS = ("SendSms", "Verify", "ReadPhone", "QueryInboundRecord", "Inbound", "QueryCondition",
              "Remove", "QuerySku")
MAX_BODY = 16 * 1024 * 1024

# Condition table answered by QueryCondition: the UI's codes and names, keys in ascending text order.
CONDITIONS = {
    "-1": "95新", "-2": "98新", "-3": "99新", "-4": "9成新",
    "1": "全新未拆封", "10": "97新", "11": "96新", "2": "轻微使用痕迹", "3": "轻微磨损", "4": "明显磨损",
    "5": "轻微磕碰", "6": "靓机", "7": "小花靓", "8": "小花", "9": "大花",
}

# SKU rows keyed by model number with region ("MGH83 CH/A").
SKU_TABLE = {
    "MLPF3 CH/A": {"sku_id": "SKU-IP13-128-MID", "product_name": "iPhone 13", "color_cn": "午夜色",
                   "color_en": "Midnight", "storage": "128GB", "a_number": "A2634"},
    "MGH83 CH/A": {"sku_id": "SKU-IP12-128-BLK", "product_name": "iPhone 12", "color_cn": "黑色",
                   "color_en": "Black", "storage": "128GB", "a_number": "A2404"},
    "MRY42 ZD/A": {"sku_id": "SKU-IPXR-64-BLK", "product_name": "iPhone XR", "color_cn": "黑色",
                   "color_en": "Black", "storage": "64GB", "a_number": "A2105"},
    "MLTT3 LL/A": {"sku_id": "SKU-IP13P-256-GRA", "product_name": "iPhone 13 Pro", "color_cn": "石墨色",
                   "color_en": "Graphite", "storage": "256GB", "a_number": "A2483"},
    "MHDA3 ZA/A": {"sku_id": "SKU-IP11-128-PUR", "product_name": "iPhone 11", "color_cn": "紫色",
                   "color_en": "Purple", "storage": "128GB", "a_number": "A2221"},
    "MQ8W3 CH/A": {"sku_id": "SKU-IP15-128-BLU", "product_name": "iPhone 15", "color_cn": "蓝色",
                   "color_en": "Blue", "storage": "128GB", "a_number": "A3092"},
    "MPXV3 CH/A": {"sku_id": "SKU-IP14P-256-PUR", "product_name": "iPhone 14 Pro", "color_cn": "暗紫色",
                   "color_en": "Deep Purple", "storage": "256GB", "a_number": "A2892"},
    "MWLT2 CH/A": {"sku_id": "SKU-IP11-64-WHT", "product_name": "iPhone 11", "color_cn": "白色",
                   "color_en": "White", "storage": "64GB", "a_number": "A2223"},
    "MX9N3 CH/A": {"sku_id": "SKU-IPSE2-128-RED", "product_name": "iPhone SE (第二代)", "color_cn": "红色",
                   "color_en": "(PRODUCT)RED", "storage": "128GB", "a_number": "A2298"},
}

PRODUCT_TYPES = {
    "iPhone10,3": "iPhone X", "iPhone10,6": "iPhone X", "iPhone11,2": "iPhone XS",
    "iPhone11,6": "iPhone XS Max", "iPhone11,8": "iPhone XR", "iPhone12,1": "iPhone 11",
    "iPhone12,3": "iPhone 11 Pro", "iPhone12,5": "iPhone 11 Pro Max", "iPhone12,8": "iPhone SE (第二代)",
    "iPhone13,1": "iPhone 12 mini", "iPhone13,2": "iPhone 12", "iPhone13,3": "iPhone 12 Pro",
    "iPhone13,4": "iPhone 12 Pro Max", "iPhone14,2": "iPhone 13 Pro", "iPhone14,3": "iPhone 13 Pro Max",
    "iPhone14,4": "iPhone 13 mini", "iPhone14,5": "iPhone 13", "iPhone14,7": "iPhone 14",
    "iPhone14,8": "iPhone 14 Plus", "iPhone15,2": "iPhone 14 Pro", "iPhone15,3": "iPhone 14 Pro Max",
    "iPhone15,4": "iPhone 15", "iPhone16,1": "iPhone 15 Pro", "iPhone16,2": "iPhone 15 Pro Max",
}

RECORD_KEYS = (
    "id", "create_date", "update_date", "lurmo_user_id", "sku_id", "serial_number", "imei1", "model_type",
    "system_version", "battery_health", "charge_count", "sales_model", "production_date", "ecid", "udid",
    "jailbreak_status", "activation_status", "id_lock_status", "icloud_status", "warranty_period",
    "sales_region", "cpu_info", "wifi_info", "condition", "purchase_cost", "market_price", "sale_price",
    "state", "read_time", "inbound_time", "product_name", "color", "storage", "condition_cn",
)
INT_KEYS = ("condition", "purchase_cost", "market_price", "sale_price", "state")
READ_PHONE_FIELDS = (
    "sku_id", "serial_number", "imei1", "model_type", "system_version", "battery_health", "charge_count",
    "sales_model", "ecid", "udid", "jailbreak_status", "activation_status", "id_lock_status", "sales_region",
    "read_time",
)
KEYWORD_KEYS = ("id", "serial_number", "imei1", "model_type", "sales_model", "udid", "ecid", "sku_id",
                "product_name", "color", "storage")
INT32_MIN, INT32_MAX = -2**31, 2**31 - 1
DATETIME_RE = re.compile(r"^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$")
DATE_RE = re.compile(r"^\d{4}-\d{2}-\d{2}$")

SCRIPT_KEYS = {
    "status": int, "headers": dict, "body": str, "body_base64": str, "json": object,
    "delay_before_headers_ms": (int, float), "delay_after_headers_ms": (int, float),
    "partial_body_then_close": int, "no_answer": bool, "gzip": bool, "redirect_to": str, "close": bool,
    "passthrough": bool,
}


def fmt_local(ts):
    return datetime.datetime.fromtimestamp(ts).strftime("%Y-%m-%d %H:%M:%S")


class Clock:
    """Wall clock with a test-controlled forward offset."""

    def __init__(self):
        self.offset = 0.0

    def now(self):
        return time.time() + self.offset


def envelope(code, msg, data=None):
    return {"code": code, "msg": msg, "data": data}


def make_png(size=29, scale=6):
    """A small black-and-white block picture (deterministic pattern) as PNG bytes."""
    rng = 0x2545F491
    cells = []
    for y in range(size):
        row = []
        for x in range(size):
            rng = (rng * 1103515245 + 12345) & 0x7FFFFFFF
            finder = any(x0 <= x < x0 + 7 and y0 <= y < y0 + 7 for x0, y0 in ((0, 0), (size - 7, 0), (0, size - 7)))
            if finder:
                fx = x if x < 7 else x - (size - 7)
                fy = y if y < 7 else y - (size - 7)
                on = fx in (0, 6) or fy in (0, 6) or (2 <= fx <= 4 and 2 <= fy <= 4)
            else:
                on = (rng >> 16) & 1 == 1
            row.append(on)
        cells.append(row)
    border = 4
    width = (size + 2 * border) * scale
    raw = bytearray()
    for py in range(width):
        raw.append(0)
        cy = py // scale - border
        for px in range(width):
            cx = px // scale - border
            on = 0 <= cx < size and 0 <= cy < size and cells[cy][cx]
            raw.append(0 if on else 255)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, width, 8, 0, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


class ServiceState:
    """Stateful behaviour: SMS codes, tokens, intake records. All methods run under the server lock."""

    def __init__(self, opts, clock, sku_table):
        self.opts = opts
        self.clock = clock
        self.sku_table = sku_table
        self.public_base = ""
        self.reset()

    def reset(self):
        self.records = []
        self.tokens = {}
        self.sms = {}           # mobile -> (code, sent_at)
        self.sms_sent = []
        self.next_id = 100001
        if self.opts.seed:
            self.seed()

    # ---- helpers -------------------------------------------------------------------------------------
    def new_id(self):
        rid = str(self.next_id)
        self.next_id += 1
        return rid

    def now_text(self):
        return fmt_local(self.clock.now())

    def sku_lookup(self, code):
        code = (code or "").strip()
        if not code:
            return None, None
        if code in self.sku_table:
            return code, self.sku_table[code]
        model = code.split(" ", 1)[0]
        for key, row in self.sku_table.items():
            if key.split(" ", 1)[0] == model:
                return key, row
        return None, None

    def product_data(self, rec):
        key, row = self.sku_lookup((rec.get("sales_model", "") + " " + rec.get("sales_region", "")).strip())
        if row is None and rec.get("sku_id"):
            for k, r in self.sku_table.items():
                if r.get("sku_id") == rec["sku_id"]:
                    key, row = k, r
                    break
        if row is not None:
            return row.get("product_name", ""), row.get("color_cn", ""), row.get("storage", "")
        mt = rec.get("model_type", "")
        return PRODUCT_TYPES.get(mt, mt), "", ""

    def blank_record(self):
        rec = {k: "" for k in RECORD_KEYS}
        for k in INT_KEYS:
            rec[k] = 0
        return rec

    def seed(self):
        now = self.clock.now()
        today = datetime.datetime.fromtimestamp(now).date()
        samples = [
            (0, "10:15:20", 0, "iPhone13,2", "MGH83", "CH/A", "F17SEED0001A", "356000000000011", "17.4", "91", "233"),
            (0, "09:02:47", 1, "iPhone14,5", "MLPF3", "CH/A", "F17SEED0002B", "356000000000029", "17.2", "88", "301"),
            (1, "16:40:05", 0, "iPhone11,8", "MRY42", "ZD/A", "F17SEED0003C", "356000000000037", "16.7.8", "79", "912"),
            (1, "11:30:00", 0, "iPhone12,1", "MWLT2", "CH/A", "F17SEED0004D", "356000000000045", "17.5.1", "84", "540"),
            (2, "14:05:33", 2, "iPhone15,2", "MPXV3", "CH/A", "F17SEED0005E", "356000000000052", "17.5", "96", "120"),
        ]
        for i, (days_ago, clock_text, state, ptype, model, region, serial, imei, ver, health, cycles) in enumerate(samples):
            day = today - datetime.timedelta(days=days_ago)
            read_time = "%s %s" % (day.isoformat(), clock_text)
            rec = self.blank_record()
            _, row = self.sku_lookup(model + " " + region)
            rec.update({
                "id": self.new_id(), "create_date": read_time, "update_date": read_time,
                "lurmo_user_id": "U10001", "sku_id": row["sku_id"] if row else "", "serial_number": serial,
                "imei1": imei, "model_type": ptype, "system_version": ver, "battery_health": health,
                "charge_count": cycles, "sales_model": model, "ecid": "0x%X" % (0x1A2B3C4D5E000 + i),
                "udid": "00008000-SEED%012d" % (i + 1), "jailbreak_status": "false",
                "activation_status": "已激活", "id_lock_status": "无锁", "sales_region": region,
                "read_time": read_time,
            })
            rec["product_name"], rec["color"], rec["storage"] = self.product_data(rec)
            if state:
                rec.update({"state": state, "condition": -3, "condition_cn": CONDITIONS["-3"],
                            "purchase_cost": 2800 + 100 * i, "market_price": 3000 + 100 * i,
                            "sale_price": 3300 + 100 * i, "inbound_time": read_time})
            self.records.append(rec)

    def add_records(self, partials):
        out = []
        for p in partials:
            if not isinstance(p, dict):
                raise ValueError("each record must be an object")
            rec = self.blank_record()
            for k, v in p.items():
                if k not in RECORD_KEYS:
                    raise ValueError("unknown record key %r" % k)
                if k in INT_KEYS:
                    if not isinstance(v, int) or isinstance(v, bool):
                        raise ValueError("%s must be an integer" % k)
                elif not isinstance(v, str):
                    raise ValueError("%s must be a string" % k)
                rec[k] = v
            if not rec["id"]:
                rec["id"] = self.new_id()
            now = self.now_text()
            for k in ("create_date", "update_date", "read_time"):
                if not rec[k] and k not in p:
                    rec[k] = now
            self.records.append(rec)
            out.append(copy.deepcopy(rec))
        return out

    def issue_token(self, mobile):
        token = secrets.token_hex(16)
        now = self.clock.now()
        self.tokens[token] = {"mobile": mobile, "issued_at": now, "expires_at": now + self.opts.token_lifetime}
        return {
            "token": token,
            "nick_name": "店员" + mobile[-4:],
            "expire_time": int(self.opts.token_lifetime),
            "shop_name": "Brindova测试门店",
            "shop_qr": self.public_base + "/static/shop_qr.png",
        }

    def check_token(self, form):
        token = form.get("token", "")
        if not token:
            return None, envelope(401, "请先登录")
        info = self.tokens.get(token)
        if info is None or self.clock.now() >= info["expires_at"]:
            return None, envelope(401, "登录已过期，请重新登录")
        return info, None

    def snapshot(self):
        now = self.clock.now()
        return {
            "records": copy.deepcopy(self.records),
            "tokens": [{"token": t, "mobile": i["mobile"], "issued_at": i["issued_at"],
                        "expires_at": i["expires_at"], "valid": now < i["expires_at"]}
                       for t, i in self.tokens.items()],
            "sms": {m: c for m, (c, _) in self.sms.items()},
            "sms_sent": list(self.sms_sent),
            "now": now,
        }

    # ---- operations ----------------------------------------------------------------------------------
    def handle(self, op, form, emit_sms):
        fn = getattr(self, "op_" + op, None)
        if fn is None:
            return 404, envelope(404, "接口不存在")
        if op not in ("SendSms", "Verify"):
            user, refusal = self.check_token(form)
            if refusal is not None:
                return 200, refusal
            return 200, fn(form, user)
        return 200, fn(form, emit_sms)

    @staticmethod
    def valid_mobile(mobile):
        return len(mobile) == 11 and mobile.isascii() and mobile.isdigit() and mobile[0] == "1"

    def op_SendSms(self, form, emit_sms):
        mobile = form.get("mobile", "")
        if not self.valid_mobile(mobile):
            return envelope(1001, "手机号格式不正确")
        code = self.opts.sms_code or "%04d" % secrets.randbelow(10000)
        self.sms[mobile] = (code, self.clock.now())
        self.sms_sent.append({"mobile": mobile, "code": code})
        emit_sms(mobile, code)
        return envelope(0, "验证码已发送", None)

    def op_Verify(self, form, _emit):
        mobile = form.get("mobile", "")
        code = form.get("code", "")
        if not self.valid_mobile(mobile):
            return envelope(1001, "手机号格式不正确")
        ok = False
        sent = self.sms.get(mobile)
        if code and sent is not None and sent[0] == code and \
                self.clock.now() - sent[1] < self.opts.sms_code_lifetime:
            ok = True
            del self.sms[mobile]
        elif code and self.opts.sms_code and code == self.opts.sms_code:
            ok = True
        if not ok:
            return envelope(1002, "验证码错误")
        return envelope(0, "success", self.issue_token(mobile))

    def op_ReadPhone(self, form, user):
        udid = form.get("udid", "")
        if not udid:
            return envelope(400, "参数错误: udid 不能为空")
        now = self.now_text()
        existing = next((r for r in self.records if r["udid"] == udid), None)
        if existing is not None and existing["state"] != 0:
            return envelope(0, "success", {"id": existing["id"], "state": existing["state"]})
        if existing is None:
            rec = self.blank_record()
            rec["id"] = self.new_id()
            rec["create_date"] = now
            self.records.append(rec)
        else:
            rec = existing
        for k in READ_PHONE_FIELDS:
            rec[k] = form.get(k, "")
        if not rec["read_time"]:
            rec["read_time"] = now
        rec["update_date"] = now
        rec["lurmo_user_id"] = "U" + user["mobile"][-6:]
        rec["product_name"], rec["color"], rec["storage"] = self.product_data(rec)
        return envelope(0, "success", {"id": rec["id"], "state": rec["state"]})

    @staticmethod
    def _bound(text, end):
        text = text.strip()
        if not text:
            return None
        if DATETIME_RE.match(text):
            return text
        if DATE_RE.match(text):
            return text + (" 23:59:59" if end else " 00:00:00")
        raise ValueError

    def op_QueryInboundRecord(self, form, user):
        keyword = form.get("keyword", "").strip().lower()
        try:
            bt = self._bound(form.get("bt", ""), False)
        except ValueError:
            return envelope(400, "参数错误: bt 格式应为 YYYY-MM-DD HH:mm:ss")
        try:
            et = self._bound(form.get("et", ""), True)
        except ValueError:
            return envelope(400, "参数错误: et 格式应为 YYYY-MM-DD HH:mm:ss")
        nums = {}
        for name, default in (("page", 1), ("page_size", 20)):
            text = form.get(name, "").strip()
            if text == "":
                nums[name] = default
                continue
            try:
                nums[name] = int(text, 10)
            except ValueError:
                return envelope(400, "参数错误: %s 必须是整数" % name)
        page = max(nums["page"], 1)
        size = nums["page_size"] if nums["page_size"] >= 1 else 20
        size = min(size, 1000)
        matches = []
        for rec in self.records:
            if keyword and not any(keyword in str(rec[k]).lower() for k in KEYWORD_KEYS):
                continue
            when = rec["read_time"] if DATETIME_RE.match(rec["read_time"]) else rec["create_date"]
            if bt is not None and when < bt:
                continue
            if et is not None and when > et:
                continue
            matches.append(rec)
        matches.sort(key=lambda r: (r["read_time"], int(r["id"]) if r["id"].isdigit() else 0, r["id"]),
                     reverse=True)
        start = (page - 1) * size
        page_list = [{k: r[k] for k in RECORD_KEYS} for r in matches[start:start + size]]
        return envelope(0, "success", {"list": copy.deepcopy(page_list), "total": len(matches)})

    def op_Inbound(self, form, user):
        if "req_list" not in form:
            return envelope(400, "参数错误: 缺少 req_list")
        try:
            items = json.loads(form["req_list"])
        except ValueError:
            return envelope(400, "参数错误: req_list 不是 JSON")
        if not isinstance(items, list):
            return envelope(400, "参数错误: req_list 必须是数组")
        for item in items:
            if not isinstance(item, dict) or not isinstance(item.get("id"), str):
                return envelope(400, "参数错误: req_list 项缺少 id")
            for k in ("condition", "purchase_cost", "market_price", "sale_price"):
                v = item.get(k)
                if not isinstance(v, int) or isinstance(v, bool) or not INT32_MIN <= v <= INT32_MAX:
                    return envelope(400, "参数错误: req_list 项的 %s 必须是整数" % k)
            if str(item["condition"]) not in CONDITIONS:
                return envelope(1003, "成色不存在: %d" % item["condition"])
        now = self.now_text()
        done = 0
        for item in items:
            rec = next((r for r in self.records if r["id"] == item["id"]), None)
            if rec is None:
                continue
            rec.update({"condition": item["condition"], "condition_cn": CONDITIONS[str(item["condition"])],
                        "purchase_cost": item["purchase_cost"], "market_price": item["market_price"],
                        "sale_price": item["sale_price"], "state": 1, "inbound_time": now,
                        "update_date": now})
            done += 1
        return envelope(0, "success", {"suc_total": done})

    def op_QueryCondition(self, form, user):
        return envelope(0, "success", {"condition": dict(CONDITIONS)})

    def op_Remove(self, form, user):
        ids = [i.strip() for i in form.get("ids", "").split(",") if i.strip()]
        if not ids:
            return envelope(400, "参数错误: ids 不能为空")
        wanted = set(ids)
        before = len(self.records)
        self.records = [r for r in self.records if r["id"] not in wanted]
        return envelope(0, "success", {"removed": before - len(self.records)})

    def op_QuerySku(self, form, user):
        key, row = self.sku_lookup(form.get("sku_code", ""))
        if row is None:
            return envelope(1004, "未找到该型号的SKU信息")
        stamp = "2024-01-01 00:00:00"
        full = {
            "id": str(abs(zlib.crc32(key.encode())) % 900000 + 100000), "create_date": stamp, "update_date": stamp,
            "if_del": 0, "sku_id": row.get("sku_id", ""), "sku_code": key, "color_en": row.get("color_en", ""),
            "a_number": row.get("a_number", ""), "product_name": row.get("product_name", ""),
            "color_cn": row.get("color_cn", ""), "storage": row.get("storage", ""),
        }
        return envelope(0, "success", {"row": full})


class Hub:
    """Shared state of both listeners: log, scripts, service state, all under one lock."""

    def __init__(self, opts):
        self.opts = opts
        self.lock = threading.RLock()
        self.clock = Clock()
        self.log = []
        self.path_scripts = {}
        self.op_scripts = {}
        self.stopping = threading.Event()
        self.out_lock = threading.Lock()
        sku = dict(SKU_TABLE)
        if opts.sku_table:
            with open(opts.sku_table, encoding="utf-8") as f:
                extra = json.load(f)
            if not isinstance(extra, dict) or not all(
                    isinstance(row, dict) and all(isinstance(v, str) for v in row.values())
                    for row in extra.values()):
                raise ValueError("--sku-table must hold a JSON object of objects with text values")
            sku.update(extra)
        self.state = ServiceState(opts, self.clock, sku) if opts.mode == "stateful" else None
        self.log_file = open(opts.log, "a", encoding="utf-8") if opts.log else None
        self.qr_png = make_png()

    def say(self, line):
        with self.out_lock:
            try:
                sys.stdout.write(line + "\n")
                sys.stdout.flush()
            except (OSError, ValueError):
                pass

    def record(self, entry):
        with self.lock:
            self.log.append(entry)
            if self.log_file is not None:
                try:
                    self.log_file.write(json.dumps(entry, ensure_ascii=False) + "\n")
                    self.log_file.flush()
                except (OSError, ValueError):
                    pass

    def take_script(self, path):
        with self.lock:
            q = self.path_scripts.get(path)
            if q:
                return q.pop(0)
            m = SERVICE_PATH_RE.match(path)
            if m:
                q = self.op_scripts.get(m.group(2))
                if q:
                    return q.pop(0)
        return None

    def reset(self):
        with self.lock:
            self.log.clear()
            self.path_scripts.clear()
            self.op_scripts.clear()
            self.clock.offset = 0.0
            if self.state is not None:
                self.state.reset()


def validate_response(r):
    if not isinstance(r, dict):
        raise ValueError("each response must be an object")
    for k, v in r.items():
        if k not in SCRIPT_KEYS:
            raise ValueError("unknown response key %r" % k)
        t = SCRIPT_KEYS[k]
        if t is object:
            continue
        if t in (int, (int, float)) and isinstance(v, bool):
            raise ValueError("%s must be a number" % k)
        if not isinstance(v, t):
            raise ValueError("%s has the wrong type" % k)
    if "headers" in r:
        for name, value in r["headers"].items():
            values = value if isinstance(value, list) else [value]
            for one in values:
                if not isinstance(one, str) or "\r" in one or "\n" in one or "\r" in name or "\n" in name:
                    raise ValueError("header %r must be text without line breaks" % name)
    if "status" in r and not 100 <= r["status"] <= 999:
        raise ValueError("status out of range")
    if sum(k in r for k in ("body", "json", "body_base64")) > 1:
        raise ValueError("give only one of body, json, body_base64")
    if "body_base64" in r:
        base64.b64decode(r["body_base64"], validate=True)


class BadRequest(Exception):
    pass


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "IntakeStandin/1.0"
    sys_version = ""
    timeout = 120

    # silence the default stderr access log unless --verbose
    def log_message(self, fmt, *args):
        if self.server.hub.opts.verbose:
            sys.stderr.write("standin: %s - %s\n" % (self.address_string(), fmt % args))

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (ConnectionError, socket.timeout, ssl.SSLError, OSError):
            self.close_connection = True
        except Exception as e:  # never let one request kill its thread noisily or the server
            self.close_connection = True
            sys.stderr.write("standin: internal error: %r\n" % (e,))

    def __getattr__(self, name):
        if name.startswith("do_"):
            return self.dispatch
        raise AttributeError(name)

    # ---- request reading -----------------------------------------------------------------------------
    def read_body(self):
        te = self.headers.get("Transfer-Encoding", "")
        if te and te.lower() != "identity":
            if te.lower() != "chunked":
                raise BadRequest("unsupported Transfer-Encoding")
            out = bytearray()
            while True:
                line = self.rfile.readline(1024)
                if not line:
                    raise BadRequest("truncated chunked body")
                try:
                    size = int(line.split(b";", 1)[0].strip(), 16)
                except ValueError:
                    raise BadRequest("bad chunk size")
                if size == 0:
                    while True:
                        trailer = self.rfile.readline(8192)
                        if trailer in (b"\r\n", b"\n", b""):
                            break
                    return bytes(out)
                if len(out) + size > MAX_BODY:
                    raise BadRequest("body too large")
                chunk = self.rfile.read(size)
                if len(chunk) != size:
                    raise BadRequest("truncated chunked body")
                out += chunk
                self.rfile.readline(16)
        length = self.headers.get("Content-Length")
        if length is None:
            return b""
        try:
            n = int(length.strip())
        except ValueError:
            raise BadRequest("bad Content-Length")
        if n < 0 or n > MAX_BODY:
            raise BadRequest("bad Content-Length")
        data = self.rfile.read(n) if n else b""
        if len(data) != n:
            raise BadRequest("truncated body")
        return data

    def is_form(self):
        ctype = self.headers.get("Content-Type")
        if ctype is None:
            return True
        return ctype.split(";", 1)[0].strip().lower() == "application/x-www-form-urlencoded"

    # ---- answer writing ------------------------------------------------------------------------------
    def write_raw(self, data):
        self.wfile.write(data)
        self.wfile.flush()

    def send_answer(self, status, headers, body, *, close=False, delay_before=0, delay_after=0,
                    partial=None):
        if delay_before:
            if self.wait(delay_before / 1000.0):
                return
        reason = self.responses.get(status, ("",))[0]
        lines = ["HTTP/1.1 %d %s" % (status, reason)]
        names = set()
        for name, value in headers:
            lines.append("%s: %s" % (name, value))
            names.add(name.lower())
        if "content-length" not in names and "transfer-encoding" not in names:
            lines.append("Content-Length: %d" % len(body))
        if close or partial is not None:
            if "connection" not in names:
                lines.append("Connection: close")
            self.close_connection = True
        head = ("\r\n".join(lines) + "\r\n\r\n").encode("utf-8")
        self.log_request(status, len(body))
        if self.command == "HEAD":
            body = b""
        self.write_raw(head)
        if delay_after:
            if self.wait(delay_after / 1000.0):
                self.close_connection = True
                return
        if partial is not None:
            self.write_raw(body[:max(partial, 0)])
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        if body:
            self.write_raw(body)

    def wait(self, seconds):
        """Sleep, ending early when the server stops; answers True if it stopped."""
        return self.server.hub.stopping.wait(seconds)

    def send_json(self, status, value, close=False):
        body = json.dumps(value, ensure_ascii=False).encode("utf-8")
        self.send_answer(status, [("Content-Type", "application/json; charset=utf-8")], body, close=close)

    def stall(self):
        """Never answer; hold the connection until the client leaves or the server stops."""
        self.close_connection = True
        sock = self.connection
        hub = self.server.hub
        while not hub.stopping.is_set():
            try:
                if isinstance(sock, ssl.SSLSocket) and sock.pending():
                    ready = True
                else:
                    ready, _, _ = select.select([sock], [], [], 0.2)
                if ready:
                    data = sock.recv(4096)
                    if not data:
                        return
            except (OSError, ValueError, ssl.SSLError):
                return

    # ---- dispatch ------------------------------------------------------------------------------------
    def dispatch(self):
        hub = self.server.hub
        split = urllib.parse.urlsplit(self.path)
        path = split.path
        query = split.query
        try:
            body = self.read_body()
        except BadRequest as e:
            self.send_json(400, {"error": str(e)}, close=True)
            return
        if path.startswith("/__control/"):
            self.control(path, query, body)
            return
        headers = {}
        for name, value in self.headers.items():
            key = name.lower()
            headers[key] = headers[key] + ", " + value if key in headers else value
        text = body.decode("utf-8", errors="replace")
        form = {}
        if self.is_form():
            for k, v in urllib.parse.parse_qsl(text, keep_blank_values=True, errors="replace"):
                form[k] = v
        hub.record({"method": self.command, "path": path, "query": query, "headers": headers, "body": text,
                    "form": form, "time": time.time(), "scheme": self.server.scheme})
        script = hub.take_script(path)
        if script is not None:
            self.scripted(script, path, form)
            return
        status, ctype, out = self.normal_answer(path, form)
        self.send_answer(status, [("Content-Type", ctype)], out)

    def normal_answer(self, path, form):
        """The mode's own answer: (status, content type, body bytes)."""
        hub = self.server.hub
        if hub.state is None:
            return self.json_answer(404, envelope(404, "no script"))
        if path == "/static/shop_qr.png" and self.command in ("GET", "HEAD"):
            return 200, "image/png", hub.qr_png
        m = SERVICE_PATH_RE.match(path)
        if not m:
            return self.json_answer(404, envelope(404, "not found"))
        op = m.group(2)
        if op not in OPERATIONS:
            return self.json_answer(404, envelope(404, "接口不存在"))
        if self.command != "POST":
            return self.json_answer(405, envelope(405, "请求方法不支持"))
        if not self.is_form():
            return self.json_answer(415, envelope(415, "Content-Type 必须为 application/x-www-form-urlencoded"))
        with hub.lock:
            status, value = hub.state.handle(op, form, lambda mobile, code: hub.say("SMS %s %s" % (mobile, code)))
        return self.json_answer(status, value)

    @staticmethod
    def json_answer(status, value):
        return status, "application/json; charset=utf-8", json.dumps(value, ensure_ascii=False).encode("utf-8")

    def scripted(self, r, path, form):
        hub = self.server.hub
        if r.get("no_answer"):
            self.stall()
            return
        status = r.get("status", 302 if "redirect_to" in r else 200)
        ctype = None
        if r.get("passthrough"):
            status, ctype, body = self.normal_answer(path, form)
            status = r.get("status", status)
        elif "body" in r:
            body = r["body"].encode("utf-8")
        elif "json" in r:
            body = json.dumps(r["json"], ensure_ascii=False).encode("utf-8")
        elif "body_base64" in r:
            body = base64.b64decode(r["body_base64"])
        else:
            body = b""
        headers = []
        if "headers" in r:
            for name, value in r["headers"].items():
                for one in (value if isinstance(value, list) else [value]):
                    headers.append((name, one))
            if ctype and not any(n.lower() == "content-type" for n, _ in headers):
                headers.append(("Content-Type", ctype))
        else:
            headers.append(("Content-Type", ctype or "application/json"))
        if "redirect_to" in r and not any(n.lower() == "location" for n, _ in headers):
            headers.append(("Location", r["redirect_to"]))
        if r.get("gzip"):
            body = gzip.compress(body)
            headers = [(n, v) for n, v in headers if n.lower() != "content-encoding"]
            headers.append(("Content-Encoding", "gzip"))
        self.send_answer(status, headers, body, close=bool(r.get("close")),
                         delay_before=r.get("delay_before_headers_ms", 0),
                         delay_after=r.get("delay_after_headers_ms", 0),
                         partial=r.get("partial_body_then_close"))

    # ---- control routes ------------------------------------------------------------------------------
    def control(self, path, query, body):
        hub = self.server.hub
        try:
            payload = json.loads(body.decode("utf-8")) if body.strip() else {}
        except (ValueError, UnicodeDecodeError):
            self.send_json(400, {"error": "body is not JSON"})
            return
        try:
            if path == "/__control/log" and self.command == "GET":
                with hub.lock:
                    self.send_json(200, copy.deepcopy(hub.log))
                return
            if path == "/__control/reset" and self.command == "POST":
                hub.reset()
                self.send_json(200, {"ok": True})
                return
            if path == "/__control/script" and self.command == "POST":
                if not isinstance(payload, dict):
                    raise ValueError("body must be an object")
                responses = payload.get("responses")
                if not isinstance(responses, list):
                    raise ValueError("responses must be a list")
                for r in responses:
                    validate_response(r)
                op, spath = payload.get("operation"), payload.get("path")
                if (op is None) == (spath is None):
                    raise ValueError("give exactly one of operation and path")
                with hub.lock:
                    if op is not None:
                        if not isinstance(op, str) or not op:
                            raise ValueError("operation must be a name")
                        q = hub.op_scripts.setdefault(op, [])
                    else:
                        if not isinstance(spath, str) or not spath.startswith("/"):
                            raise ValueError("path must start with /")
                        q = hub.path_scripts.setdefault(spath, [])
                    q.extend(copy.deepcopy(responses))
                    n = len(q)
                self.send_json(200, {"queued": n})
                return
            if hub.state is None and path in ("/__control/state", "/__control/records", "/__control/token"):
                self.send_json(404, {"error": "stateful mode only"})
                return
            if path == "/__control/state" and self.command == "GET":
                with hub.lock:
                    self.send_json(200, hub.state.snapshot())
                return
            if path == "/__control/clock" and self.command == "POST":
                adv = payload.get("advance_seconds") if isinstance(payload, dict) else None
                if not isinstance(adv, (int, float)) or isinstance(adv, bool) or adv < 0:
                    raise ValueError("advance_seconds must be a non-negative number")
                with hub.lock:
                    hub.clock.offset += adv
                    self.send_json(200, {"now": hub.clock.now()})
                return
            if path == "/__control/records" and self.command == "POST":
                recs = payload.get("records") if isinstance(payload, dict) else None
                if not isinstance(recs, list):
                    raise ValueError("records must be a list")
                with hub.lock:
                    self.send_json(200, {"records": hub.state.add_records(recs)})
                return
            if path == "/__control/token" and self.command == "POST":
                mobile = payload.get("mobile", "13800000000") if isinstance(payload, dict) else None
                if not isinstance(mobile, str):
                    raise ValueError("mobile must be text")
                with hub.lock:
                    self.send_json(200, hub.state.issue_token(mobile))
                return
            self.send_json(404, {"error": "unknown control route"})
        except ValueError as e:
            self.send_json(400, {"error": str(e)})


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    block_on_close = False

    def __init__(self, addr, hub, scheme, tls_context=None):
        self.hub = hub
        self.scheme = scheme
        self.tls_context = tls_context
        super().__init__(addr, Handler)

    def finish_request(self, request, client_address):
        if self.tls_context is None:
            super().finish_request(request, client_address)
            return
        try:
            request.settimeout(30)
            tls = self.tls_context.wrap_socket(request, server_side=True)
            tls.settimeout(None)
        except (OSError, ssl.SSLError, ValueError):
            return
        try:
            super().finish_request(tls, client_address)
        finally:
            try:
                tls.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        pass


def parse_args(argv):
    p = argparse.ArgumentParser(description="Intake service stand-in")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--mode", choices=("stateful", "scripted"), default="stateful")
    p.add_argument("--sms-code", default=None)
    p.add_argument("--seed", action="store_true")
    p.add_argument("--token-lifetime", type=int, default=7200)
    p.add_argument("--sms-code-lifetime", type=int, default=300)
    p.add_argument("--tls-cert")
    p.add_argument("--tls-key")
    p.add_argument("--tls-port", type=int, default=0)
    p.add_argument("--log")
    p.add_argument("--sku-table")
    p.add_argument("--exit-on-stdin-eof", action="store_true")
    p.add_argument("--verbose", action="store_true")
    opts = p.parse_args(argv)
    if opts.sms_code is not None and not (len(opts.sms_code) == 4 and opts.sms_code.isascii()
                                          and opts.sms_code.isdigit()):
        p.error("--sms-code must be 4 ASCII digits")
    if bool(opts.tls_cert) != bool(opts.tls_key):
        p.error("--tls-cert and --tls-key go together")
    if opts.token_lifetime <= 0:
        p.error("--token-lifetime must be positive")
    return opts


def url_host(host):
    return "[%s]" % host if ":" in host else host


def main(argv=None):
    opts = parse_args(sys.argv[1:] if argv is None else argv)
    try:
        hub = Hub(opts)
        ctx = None
        if opts.tls_cert:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(opts.tls_cert, opts.tls_key)
        family = socket.AF_INET6 if ":" in opts.host else socket.AF_INET
        Server.address_family = family
        http_server = Server((opts.host, opts.port), hub, "http")
        servers = [http_server]
        tls_server = None
        if ctx is not None:
            tls_server = Server((opts.host, opts.tls_port), hub, "https", ctx)
            servers.append(tls_server)
    except (OSError, ValueError, ssl.SSLError) as e:
        sys.stderr.write("standin: cannot start: %s\n" % e)
        return 2

    stop = hub.stopping

    def on_signal(signum, frame):
        stop.set()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    base = "http://%s:%d" % (url_host(opts.host), http_server.server_address[1])
    if hub.state is not None:
        hub.state.public_base = base
    for s in servers:
        threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True).start()
    hub.say("LISTENING " + base)
    if tls_server is not None:
        hub.say("LISTENING_TLS https://%s:%d" % (url_host(opts.host), tls_server.server_address[1]))

    if opts.exit_on_stdin_eof:
        def watch_stdin():
            try:
                while os.read(sys.stdin.fileno(), 4096):
                    pass
            except OSError:
                pass
            stop.set()
        threading.Thread(target=watch_stdin, daemon=True).start()

    while not stop.wait(0.5):
        pass
    for s in servers:
        try:
            s.socket.close()
        except OSError:
            pass
    try:
        sys.stdout.flush()
    except (OSError, ValueError):
        pass
    if hub.log_file is not None:
        try:
            hub.log_file.close()
        except OSError:
            pass
    os._exit(0)


if __name__ == "__main__":
    sys.exit(main())
