// Fake page bridge: the same page-side API as the program's real bridge (`invoke`, `listen`), recording
// every call and answering from per-test tables. A classic script (no exports) so that it can be both
// injected into a browser page before the app loads and imported by unit tests; it defines
// `__createFakeBridge` on the global object.
//
// Table entries, per command name:
//   { ok: value }            resolve with a copy of value
//   { err: "text" }          reject with the text
//   { hold: true }           stay pending until fake.release(cmd, answer)
//   { delay: ms, ok|err }    answer after ms (page timers: a fake clock controls it)
//   [entry, entry, ...]      one entry per call in order, the last one repeating
//   function (args, n, fake) → entry (n = 0-based call number of that command)
(function (root) {
  'use strict';

  var clone = function (v) {
    return v === undefined ? undefined : JSON.parse(JSON.stringify(v));
  };

  var DEFAULTS = {
    detect_devices: { ok: { devices: [] } },
    detect_devices_with_refresh: { ok: { devices: [] } },
    get_device_battery: { err: '未找到设备或返回数据为空' },
    reset_daemon_client: { ok: null },
    start_daemon_watch: { ok: null },
    get_system_architecture: { ok: 'x64' },
    check_apple_mobile_device_support: { ok: { installed: true, service_running: true } },
    start_apple_mobile_device_service: { ok: 'Apple Mobile Device Service 已启动' },
    download_and_install_ams: { ok: '正在安装 Apple Mobile Device Support，安装程序已启动' },
    set_devprobe_token: { ok: null },
    send_sms_code: { ok: { code: 0, data: null, msg: '发送成功' } },
    verify_login: {
      ok: { code: 0, data: { expire_time: 7200, nick_name: '测试店员', token: 'tok-secret-1' }, msg: '' },
    },
    logout: { ok: null },
    read_phone: function (args) {
      return { ok: { code: 0, data: { id: 'R-' + args.request.udid, state: 0 }, msg: '' } };
    },
    query_inbound_record: { ok: { code: 0, data: { list: [], total: 0 }, msg: '' } },
    inbound: function (args) {
      return { ok: { code: 0, data: { suc_total: args.reqList.length }, msg: '' } };
    },
    query_condition: { ok: { code: 0, data: null, msg: '' } },
    remove: { ok: { code: 0, data: null, msg: '' } },
  };

  function createFakeBridge(config) {
    config = config || {};
    var handlers = Object.assign({}, DEFAULTS, config.handlers || {});
    var calls = [];
    var counts = {};
    var held = {};
    var listeners = {};

    function settle(entry, resolve, reject, cmd) {
      if (entry && entry.hold) {
        (held[cmd] = held[cmd] || []).push({ resolve: resolve, reject: reject });
        return;
      }
      var run = function () {
        if (entry && Object.prototype.hasOwnProperty.call(entry, 'err')) reject(entry.err);
        else resolve(clone(entry ? entry.ok : null));
      };
      if (entry && entry.delay) setTimeout(run, entry.delay);
      else run();
    }

    function pick(cmd, args) {
      var n = counts[cmd] || 0;
      counts[cmd] = n + 1;
      var h = handlers[cmd];
      if (h === undefined) return { err: 'Command ' + cmd + ' not found' };
      if (typeof h === 'function') return h(args, n, fake);
      if (Array.isArray(h)) return h[Math.min(n, h.length - 1)];
      return h;
    }

    var fake = {
      calls: calls,
      api: {
        invoke: function (cmd, args) {
          var copy = clone(args || {});
          calls.push({ cmd: cmd, args: copy });
          return new Promise(function (resolve, reject) {
            var entry;
            try {
              entry = pick(cmd, copy);
            } catch (e) {
              entry = { err: String(e && e.message ? e.message : e) };
            }
            settle(entry, resolve, reject, cmd);
          });
        },
        listen: function (event, handler) {
          var list = (listeners[event] = listeners[event] || []);
          var entry = { handler: handler };
          list.push(entry);
          calls.push({ cmd: 'listen', args: { event: event } });
          return Promise.resolve(function () {
            var i = list.indexOf(entry);
            if (i >= 0) list.splice(i, 1);
          });
        },
      },
      emit: function (event, payload) {
        (listeners[event] || []).slice().forEach(function (l) {
          l.handler({ event: event, payload: clone(payload) });
        });
      },
      listenerCount: function (event) {
        return (listeners[event] || []).length;
      },
      setHandler: function (cmd, entry) {
        handlers[cmd] = entry;
      },
      heldCount: function (cmd) {
        return (held[cmd] || []).length;
      },
      /** Answers the oldest held call of cmd with an entry ({ok} or {err}). */
      release: function (cmd, entry) {
        var h = (held[cmd] || []).shift();
        if (!h) throw new Error('no held call of ' + cmd);
        settle(entry || { ok: null }, h.resolve, h.reject, cmd);
      },
      commands: function () {
        return calls.map(function (c) {
          return c.cmd;
        });
      },
      callsOf: function (cmd) {
        return calls.filter(function (c) {
          return c.cmd === cmd;
        });
      },
    };
    return fake;
  }

  root.__createFakeBridge = createFakeBridge;
})(typeof window !== 'undefined' ? window : globalThis);
