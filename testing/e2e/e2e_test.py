#!/usr/bin/python3 -S
"""End-to-end tests of the whole system: the real brindova window under Xvfb, the real devprobe daemon in
watch mode over virtual phones, the intake service stand-in; the page driven through the test hook.

  e2e_test.py CASE --brindova PATH --devprobe PATH --screenshots DIR

CASE is one of: flow, untrusted, daemon-recovery, logout-held-query, muxer-gone. Exit status 0 when the case passes.
Screenshots of each step go to DIR/<case>/NN-<step>.png; their paths are printed.
"""
import argparse
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_lib import (  # noqa: E402
    IPHONE11, IPHONE12, IPHONE13PRO, IPHONEXR, E2EError, Session, check_read_phone, check_tokens,
    device_name, log, wait_until)

MOBILE = "13800138000"


def expect(cond, message):
    if not cond:
        raise E2EError(message)


def read_phone_counts(s):
    counts = {}
    for e in s.standin.ops("ReadPhone"):
        u = e["form"].get("udid", "")
        counts[u] = counts.get(u, 0) + 1
    return counts


def record_id(s, udid):
    recs = [r for r in s.standin.state()["records"] if r["udid"] == udid]
    expect(len(recs) == 1, "the stand-in holds %d records for %s" % (len(recs), udid))
    return recs[0]["id"], recs[0]


def wait_card(s, rid):
    s.ui("wait", selector='[data-testid="record-cards"] [data-record-id="%s"]' % rid)


def read_in(s, udid, since, label):
    """Waits for the phone's ReadPhone, checks its fields, waits for its card and detail in the page."""
    entry = s.standin.wait_read_phone(udid, since=since)
    log("ReadPhone of %s after %.2f s" % (udid, entry["time"] - since))
    check_read_phone(entry, s.scenario, udid)
    rid, rec = record_id(s, udid)
    wait_card(s, rid)
    return rid, rec


def inbound_items(entry):
    try:
        return json.loads(entry["form"]["req_list"])
    except (KeyError, ValueError):
        raise E2EError("Inbound without a readable req_list: %r" % entry.get("form"))


def logged_in_checks(s):
    # The page's cached login never holds the token; the native login file does.
    storage = s.ui("storage")
    auth = json.loads(storage.get("auth_data") or "{}")
    expect(auth.get("nick_name") and "token" not in auth, "page's cached login: %r" % auth)
    token = s.token(MOBILE)
    login_file = os.path.join(s.home, ".orvanel", "auth_token.json")
    expect(os.path.exists(login_file), "no login file at %s" % login_file)
    with open(login_file, encoding="utf-8") as f:
        expect(token not in f.read(), "the login file holds the token in the clear")
    return token


# ---- case: the whole intake flow ---------------------------------------------------------------------

def case_flow(s):
    s.ui("wait", selector='[data-testid="login-page"]')
    s.shot("login-page")
    t0 = time.time()
    s.login(MOBILE)
    s.ui("wait", selector='[data-testid="main-page"]')  # seeded records: straight to "main"
    s.shot("logged-in")
    token = logged_in_checks(s)

    # One phone: plugged, read into the service, shown with the SKU data; graded, priced and stocked.
    t = s.plug(IPHONE12)
    rid_a, rec_a = read_in(s, IPHONE12, t, "iPhone 12")
    s.ui("wait", selector='[data-testid="detail-title"]', exact=rec_a["product_name"])
    header = s.ui("texts", selector='[data-testid="device-detail"] > div:first-child')[0]
    for part in ("iPhone 12", "黑色", "128GB"):
        expect(part in header, "record detail header %r lacks %r" % (header, part))
    s.shot("phone-read")

    detail = '[data-testid="device-detail"]'
    s.ui("wait", selector=detail + ' select[aria-label="成色"]:not([disabled])')
    s.ui("set", selector=detail + ' select[aria-label="成色"]', value="-3")
    s.ui("type", selector=detail + ' input[aria-label="采购成本"]', value="2300")
    s.ui("type", selector=detail + ' input[aria-label="同行价"]', value="2500")
    s.ui("type", selector=detail + ' input[aria-label="售价"]', value="2800")
    s.ui("click", selector=detail + ' button[type="submit"]', text="确认入库")
    s.ui("wait", selector='[data-testid="confirm-inbound"]')
    s.shot("single-stock-confirm")
    t = time.time()
    s.ui("click", selector='[data-testid="confirm-inbound"] button', exact="确认")
    s.toast("成功入库 1 台", kind="info")
    inbound = wait_until("Inbound", lambda: s.standin.ops("Inbound", t))
    expect(len(inbound) == 1, "%d Inbound requests for one stocking" % len(inbound))
    expect(inbound_items(inbound[0]) == [{"id": rid_a, "condition": -3, "purchase_cost": 2300,
                                          "market_price": 2500, "sale_price": 2800}],
           "single stocking sent %s" % inbound[0]["form"].get("req_list"))
    _, rec_a = record_id(s, IPHONE12)
    expect(rec_a["state"] == 1 and rec_a["condition"] == -3 and rec_a["sale_price"] == 2800,
           "stocked record: %r" % rec_a)
    s.ui("wait", selector='[data-testid="record-cards"] [data-record-id="%s"]' % rid_a, gone=True)
    s.shot("single-stocked")

    # The operator unplugs it before the next ones.
    s.unplug(IPHONE12)
    s.toast("设备已断开: " + device_name(s.scenario, IPHONE12))
    wait_until("no phone listed", lambda: s.devices_shown() == 0)

    # Two more, stocked in one batch.
    t = s.plug(IPHONEXR)
    s.plug(IPHONE13PRO)
    rid_b, rec_b = read_in(s, IPHONEXR, t, "iPhone XR")
    rid_c, rec_c = read_in(s, IPHONE13PRO, t, "iPhone 13 Pro")
    wait_until("two phones listed", lambda: s.devices_shown() == 2)
    s.shot("two-phones-read")
    for rid in (rid_b, rid_c):
        s.ui("click", selector='[data-record-id="%s"] input[type="checkbox"]' % rid)
    s.ui("click", selector='[data-testid="record-list"] button', exact="入库")
    s.ui("wait", selector='[data-testid="batch-modal"] tr[data-row-id]', count=2)
    prices = {rid_b: ("-2", "1500", "1700", "1900"), rid_c: ("1", "4200", "4500", "4990")}
    for rid, (cond, cost, market, sale) in prices.items():
        row = '[data-testid="batch-modal"] tr[data-row-id="%s"]' % rid
        s.ui("set", selector=row + ' select', value=cond)
        s.ui("type", selector=row + ' input[aria-label="采购价"]', value=cost)
        s.ui("type", selector=row + ' input[aria-label="同行价"]', value=market)
        s.ui("type", selector=row + ' input[aria-label="售价"]', value=sale)
    s.shot("batch-filled")
    s.ui("click", selector='[data-testid="batch-confirm"]')
    s.ui("wait", selector='[data-testid="confirm-inbound"]')
    t = time.time()
    s.ui("click", selector='[data-testid="confirm-inbound"] button', exact="确认")
    s.toast("批量入库完成，成功 2 台")
    s.ui("wait", selector='[data-testid="batch-modal"]', gone=True)
    inbound = wait_until("batch Inbound", lambda: s.standin.ops("Inbound", t))
    expect(len(inbound) == 1, "%d Inbound requests for one batch" % len(inbound))
    want = sorted([{"id": rid, "condition": int(c), "purchase_cost": int(p), "market_price": int(m),
                    "sale_price": int(v)} for rid, (c, p, m, v) in prices.items()], key=lambda i: i["id"])
    got = sorted(inbound_items(inbound[0]), key=lambda i: i.get("id", ""))
    expect(got == want, "batch stocking sent %s, wanted %s" % (got, want))
    for udid in (IPHONEXR, IPHONE13PRO):
        expect(record_id(s, udid)[1]["state"] == 1, "%s not stocked" % udid)
    s.shot("batch-stocked")
    s.unplug(IPHONEXR)
    s.unplug(IPHONE13PRO)
    wait_until("no phone listed", lambda: s.devices_shown() == 0)

    # A fourth phone; search the records; remove its record.
    t = s.plug(IPHONE11)
    rid_d, rec_d = read_in(s, IPHONE11, t, "iPhone 11")
    keyword = "iPhone 11"
    t = time.time()
    s.ui("type", selector='input[aria-label="搜索"]', value=keyword)
    q = wait_until("QueryInboundRecord with the keyword",
                   lambda: [e for e in s.standin.ops("QueryInboundRecord", t) if e["form"].get("keyword") == keyword])
    expect(q[-1]["form"].get("bt") == "" and q[-1]["form"].get("et") == "",
           "a keyword search keeps its date bounds: %r" % q[-1]["form"])
    want_ids = sorted(r["id"] for r in s.standin.state()["records"]
                      if r["state"] == 0 and keyword.lower() in r["product_name"].lower())
    expect(rid_d in want_ids and len(want_ids) >= 2, "search fixture: %s" % want_ids)
    wait_until("search results %s" % want_ids, lambda: sorted(s.record_ids_shown()) == want_ids)
    s.shot("search")

    s.ui("click", selector='[data-record-id="%s"] input[type="checkbox"]' % rid_d)
    s.ui("click", selector='[data-testid="record-list"] button', exact="删除")
    s.ui("wait", selector='[role="dialog"][aria-label="删除确认"]')
    s.shot("remove-confirm")
    t = time.time()
    s.ui("click", selector='[role="dialog"][aria-label="删除确认"] button', exact="确认")
    s.toast("成功删除 1 条记录")
    removes = wait_until("Remove", lambda: s.standin.ops("Remove", t))
    expect(len(removes) == 1 and removes[0]["form"].get("ids") == rid_d,
           "Remove sent %r" % [e["form"] for e in removes])
    expect(all(r["id"] != rid_d for r in s.standin.state()["records"]), "record %s still held" % rid_d)
    s.ui("wait", selector='[data-record-id="%s"]' % rid_d, gone=True)
    s.shot("removed")
    s.ui("type", selector='input[aria-label="搜索"]', value="")

    # Unplugging a phone.
    s.unplug(IPHONE11)
    s.toast("设备已断开: " + device_name(s.scenario, IPHONE11))
    wait_until("no phone listed", lambda: s.devices_shown() == 0)
    s.shot("unplugged")

    # Log out: nothing reaches the service afterwards, not even for a phone plugged in then.
    s.ui("click", selector='[data-testid="user-menu-button"]')
    s.ui("click", selector="button", text="退出登录")
    s.ui("wait", selector='[role="dialog"][aria-label="退出登录"]')
    t_logout = time.time()
    s.ui("click", selector='[role="dialog"][aria-label="退出登录"] button', exact="确定")
    s.ui("wait", selector='[data-testid="login-page"]')
    s.toast("已退出登录")
    login_file = os.path.join(s.home, ".orvanel", "auth_token.json")
    wait_until("login file removed", lambda: not os.path.exists(login_file))
    settings = os.path.join(s.home, ".devprobe", "devprobe.json")

    def tool_token_cleared():
        with open(settings, encoding="utf-8") as f:
            return json.load(f).get("default_token") == ""
    wait_until("the tool's token cleared", tool_token_cleared)
    s.shot("logged-out")
    s.plug(IPHONE12)
    time.sleep(4)  # several watch periods: a phone plugged in after logout
    late = [e for e in s.standin.requests() if e["time"] >= t_logout]
    expect(not late, "requests after logout: %s" % [(e["op"], e["time"] - t_logout) for e in late])
    expect(s.ui("attr", selector="[data-page]", name="data-page") == ["login"], "page left the login")

    # Across the whole run.
    counts = read_phone_counts(s)
    expect(counts == {IPHONE12: 1, IPHONEXR: 1, IPHONE13PRO: 1, IPHONE11: 1},
           "ReadPhone per phone: %s" % counts)
    reqs = [e for e in s.standin.requests() if e["time"] >= t0]
    check_tokens(reqs, token)
    ops = {e["op"] for e in reqs}
    for op in ("SendSms", "Verify", "ReadPhone", "QueryInboundRecord", "Inbound", "QueryCondition", "Remove",
               "QuerySku"):
        expect(op in ops, "no %s request in the run" % op)
    skus = [e for e in reqs if e["op"] == "QuerySku"]
    expect(all(e["form"].get("sku_code") in ("MGH83", "MRY42", "MLTT3", "MHDA3") for e in skus),
           "QuerySku codes: %s" % sorted({e["form"].get("sku_code") for e in skus}))


# ---- case: logout while a record query is held at the service ----------------------------------------

# What logout itself sends after `logout`: the native clean-up of the login.
LOGOUT_OWN = ("logout", "set_devprobe_token", "reset_daemon_client")


def case_logout_held_query(s):
    s.login(MOBILE)
    s.ui("wait", selector='[data-testid="main-page"] [data-testid="record-list"]')
    s.ui("wait", selector='[data-testid="record-cards"] [data-record-id]')
    # The next record query is answered only after held_s seconds (time enough for the clicks that log out
    # before it, also on a loaded machine: only a hang takes longer); one more is asked for behind it.
    held_s = 60
    s.standin.script("QueryInboundRecord", [{"passthrough": True, "delay_before_headers_ms": held_s * 1000}])
    t = time.time()
    s.ui("click", selector='input[name="record-day"][value="yesterday"]')
    held = wait_until("the held query", lambda: s.standin.ops("QueryInboundRecord", t))
    log("query held at the stand-in: %s" % held[0]["form"].get("bt"))
    s.ui("click", selector='input[name="record-day"][value="dayBeforeYesterday"]')
    time.sleep(0.6)  # past the list's 300 ms deferral: the second query now waits for the first
    s.shot("query-held")
    s.ui("click", selector='[data-testid="user-menu-button"]')
    s.ui("click", selector="button", text="退出登录")
    s.ui("click", selector='[role="dialog"][aria-label="退出登录"] button', exact="确定")
    t_logout = time.time()
    s.ui("wait", selector='[data-testid="login-page"]')
    s.toast("已退出登录")
    expect(time.time() - t < held_s, "logged out only %.1f s after the held query was sent" % (time.time() - t))
    # The held answer arrives after logout; whatever the list had queued behind it must not run.
    time.sleep(max(0.0, t + held_s - time.time()) + 2.5)
    s.shot("after-held-answer")

    log_ = s.ui("bridgeLog")
    cmds = [e["cmd"] for e in log_]
    expect("logout" in cmds, "no logout in the bridge log: %s" % cmds)
    after = cmds[len(cmds) - 1 - cmds[::-1].index("logout") + 1:]
    log("bridge log after logout: %s" % after)
    expect(all(c in LOGOUT_OWN for c in after), "commands sent after logout: %s" % after)
    logout_at = [e["at"] for e in log_ if e["cmd"] == "logout"][-1]
    seen = s.ui("toasts")["seen"]
    late = [t_["text"] for t_ in seen if t_["at"] >= logout_at and t_["text"] != "已退出登录"]
    expect(not late, "toasts after logout: %s" % late)
    expect(not [t_ for t_ in seen if t_["type"] == "error"],
           "error toasts: %s" % [t_["text"] for t_ in seen if t_["type"] == "error"])
    queries = s.standin.ops("QueryInboundRecord", t)
    expect(len(queries) == 1, "record queries since the held one: %d" % len(queries))
    late_http = [e["op"] for e in s.standin.requests() if e["time"] >= t_logout]
    expect(not late_http, "requests to the service after logout: %s" % late_http)
    expect(s.ui("attr", selector="[data-page]", name="data-page") == ["login"], "page left the login")


# ---- case: a phone that has not been trusted yet -----------------------------------------------------

def case_untrusted(s):
    fail = os.path.join(s.scenario, "phones", IPHONE13PRO, "fail")
    with open(fail, "w") as f:
        f.write("pending\n")
    s.login(MOBILE)
    token = logged_in_checks(s)
    t = s.plug(IPHONE13PRO)

    def tried(n):
        runs = [c for c in s.calls() if c["time"] >= t and c["argv"][0] == "ideviceinfo" and IPHONE13PRO in c["argv"]]
        return len(runs) >= n
    wait_until("identity reads of the untrusted phone", lambda: tried(3))
    time.sleep(1.5)
    reads = s.standin.ops("ReadPhone")
    expect(not reads, "a phone showing the trust prompt was read into the service: %s"
           % [e["form"] for e in reads])
    expect(all(r["serial_number"] and r["model_type"] for r in s.standin.state()["records"]),
           "a record with an empty identity exists")
    s.shot("trust-pending")

    os.unlink(fail)  # the operator taps "Trust"
    t = time.time()
    try:
        rid, rec = read_in(s, IPHONE13PRO, t - 0.01, "iPhone 13 Pro")
    except E2EError as e:
        skipped = any("设备身份信息未读取到" in line for line in s.test_lines)
        with open(s.app_stderr.name, encoding="utf-8", errors="replace") as f:
            attaches = f.read().count("device_attached")
        if skipped:
            raise E2EError("%s: the phone was never read once trusted. The tool announced it as attached while "
                           "its identity could not be read (the page rightly skipped it), and %d attach event(s) "
                           "reached the program in all, so nothing triggered a read once its identity answered"
                           % (e, attaches))
        raise
    s.ui("wait", selector='[data-testid="detail-title"]', exact=rec["product_name"])
    s.shot("trusted-and-read")
    time.sleep(2)
    counts = read_phone_counts(s)
    expect(counts == {IPHONE13PRO: 1}, "ReadPhone per phone: %s" % counts)
    check_tokens(s.standin.requests(), token)


# ---- case: the daemon dies while the program runs ----------------------------------------------------

def case_daemon_recovery(s):
    s.login(MOBILE)
    logged_in_checks(s)
    t = s.plug(IPHONE12)
    read_in(s, IPHONE12, t, "iPhone 12")
    daemons = wait_until("a running daemon", s.daemon_pids)
    log("killing daemon(s)", daemons)
    mark = os.path.getsize(s.app_stderr.name)
    for pid in daemons:
        os.kill(pid, 9)
    wait_until("daemon gone", lambda: not any(p in s.daemon_pids() for p in daemons))

    # The next detection recovers, by a restart or by the one-shot run.
    t = time.time()
    answer = s.ui("invoke", cmd="detect_devices_with_refresh")
    udids = [d["deviceInfo"]["udid"] for d in answer.get("devices", [])]
    log("detection after the kill took %.2f s: %s" % (time.time() - t, udids))
    expect(udids == [IPHONE12], "detection after the kill answered %s" % udids)
    with open(s.app_stderr.name, "rb") as f:
        f.seek(mark)
        said = [l for l in f.read().decode("utf-8", "replace").splitlines() if "[守护进程]" in l or "回退" in l]
    log("the program after the kill:\n  " + "\n  ".join(said[:20]))
    s.shot("recovered-detection")

    # The next start of watching brings events back: a phone plugged now is read.
    s.ui("invoke", cmd="start_daemon_watch")
    wait_until("a new daemon", lambda: [p for p in s.daemon_pids() if p not in daemons])
    t = s.plug(IPHONEXR)
    read_in(s, IPHONEXR, t, "iPhone XR")
    s.shot("read-after-restart")
    counts = read_phone_counts(s)
    expect(counts.get(IPHONEXR) == 1, "ReadPhone per phone: %s" % counts)


# ---- case: the muxer runs only while a phone is plugged in -------------------------------------------

def case_muxer_gone(s):
    # As on Debian, where udev starts the phones' muxer when a phone is plugged in and stops it when the
    # last one is removed: no phone, no muxer (the tool is pointed at a muxer socket that does not exist).
    with open(os.path.join(s.scenario, "usbmuxd"), "w") as f:
        f.write("udev\n")
    s.login(MOBILE)
    logged_in_checks(s)
    t = s.plug(IPHONE12)
    read_in(s, IPHONE12, t, "iPhone 12")
    wait_until("one phone listed", lambda: s.devices_shown() == 1)
    s.shot("phone-read")

    # The last phone is unplugged and the muxer exits with it: the unplug is shown.
    mark = os.path.getsize(s.app_stderr.name)
    t = s.unplug(IPHONE12)
    s.toast("设备已断开: " + device_name(s.scenario, IPHONE12))
    wait_until("no phone listed", lambda: s.devices_shown() == 0)
    wait_until("listings without the muxer",
               lambda: len([c for c in s.calls() if c["time"] > t + 1 and c["argv"][0] == "idevice_id"]) >= 2)
    s.shot("unplugged-muxer-gone")

    # The same phone plugged back (the muxer starts again): announced and read again.
    t = s.plug(IPHONE12)
    attach = "检测到设备: " + device_name(s.scenario, IPHONE12)
    wait_until("toast %r after the plug" % attach,
               lambda: [x for x in s.ui("toasts")["seen"] if x["text"] == attach and x["at"] >= t * 1000 - 50])
    read_in(s, IPHONE12, t, "iPhone 12")
    wait_until("one phone listed", lambda: s.devices_shown() == 1)
    s.shot("plugged-back-read")

    counts = read_phone_counts(s)
    expect(counts == {IPHONE12: 2}, "ReadPhone per phone: %s" % counts)
    seen = s.ui("toasts")["seen"]
    errors = [t_["text"] for t_ in seen if t_["type"] == "error"]
    expect(not errors, "error toasts: %s" % errors)
    with open(s.app_stderr.name, "rb") as f:
        f.seek(mark)
        said = f.read().decode("utf-8", "replace")
    expect("扫描设备失败" not in said, "a listing without the muxer was reported as a failure:\n%s" % said[-2000:])


CASES = {"flow": case_flow, "untrusted": case_untrusted, "daemon-recovery": case_daemon_recovery,
         "logout-held-query": case_logout_held_query, "muxer-gone": case_muxer_gone}


def main(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("case", choices=sorted(CASES))
    p.add_argument("--brindova", required=True)
    p.add_argument("--devprobe", required=True)
    p.add_argument("--screenshots", required=True)
    p.add_argument("--keep", action="store_true", help="keep the run folder")
    a = p.parse_args(argv)
    started = time.monotonic()
    try:
        with Session(a.case, a.brindova, a.devprobe, a.screenshots, keep=a.keep) as s:
            CASES[a.case](s)
    except E2EError as e:
        log("FAILED after %.1f s: %s" % (time.monotonic() - started, e))
        return 1
    log("PASSED %s in %.1f s" % (a.case, time.monotonic() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
