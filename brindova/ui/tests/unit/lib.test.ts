import { describe, expect, it, vi } from 'vitest';
import { createElement } from 'react';
import { render, screen } from '@testing-library/react';
import { dayRange, formatDateTime, formatReadTime, threeDayRange } from '../../src/lib/time';
import { displayError, failureMessage, PageError } from '../../src/lib/errors';
import { digitsOnly, isMobileNumber, leadingWholeNumber } from '../../src/lib/digits';
import { BUILTIN_CONDITIONS, orderedConditions, parseConditionTable } from '../../src/lib/conditions';
import { buildReadPhoneRequest, lacksIdentity, mapActivationStatus, mapIdLockStatus } from '../../src/lib/readPhone';
import { pageCount, shownRecords } from '../../src/lib/records';
import { handleLogin, loadTokenFromCache } from '../../src/lib/auth';
import type { InboundRecord } from '../../src/lib/types';
import { ShopPanel } from '../../src/components/ShopPanel';

describe('time', () => {
  it('formats local time with zero padding', () => {
    expect(formatDateTime(new Date(2025, 0, 5, 7, 3, 9))).toBe('2025-01-05 07:03:09');
    expect(formatDateTime(new Date(2025, 11, 31, 23, 59, 59))).toBe('2025-12-31 23:59:59');
  });

  it.each([
    [new Date(2025, 2, 1, 10), 1, '2025-02-28 00:00:00', '2025-02-28 23:59:59'],
    [new Date(2024, 2, 1, 0, 0, 1), 1, '2024-02-29 00:00:00', '2024-02-29 23:59:59'],
    [new Date(2025, 0, 1, 23, 59), 2, '2024-12-30 00:00:00', '2024-12-30 23:59:59'],
    [new Date(2025, 2, 1, 10), 0, '2025-03-01 00:00:00', '2025-03-01 23:59:59'],
  ])('day range of %s minus %i days', (now, back, bt, et) => {
    expect(dayRange(back, now)).toEqual({ bt, et });
  });

  it('three-day range runs from the day before yesterday to the end of today', () => {
    expect(threeDayRange(new Date(2025, 2, 1, 10))).toEqual({ bt: '2025-02-27 00:00:00', et: '2025-03-01 23:59:59' });
  });

  it.each([
    ['', '未知时间'],
    ['2025-03-01 10:00:00', '2025-03-01 10:00:00'],
    ['2025/03/01 10:00:00', '2025-03-01 10:00:00'],
    ['1740794400', '2025-03-01 10:00:00'],
    ['1740794400000', '2025-03-01 10:00:00'],
    ['2025-03-01T02:00:00Z', '2025-03-01 10:00:00'],
    ['2025-03-01T10:00:00+08:00', '2025-03-01 10:00:00'],
    ['昨天下午', '昨天下午'],
    ['12345', '12345'],
  ])('read time %j shows %j', (input, shown) => {
    expect(formatReadTime(input)).toBe(shown);
  });
});

describe('error display rule', () => {
  it.each([
    ['API 返回错误: 验证码错误', '验证码错误'],
    ['HTTP 请求错误: t', 'HTTP 请求错误: t'],
    ['前缀 API 返回错误: 第一行\n第二行', '第一行'],
    ['API 返回错误: ', 'API 返回错误: '],
    ['Error: 登录数据格式错误', 'Error: 登录数据格式错误'],
  ])('%j → %j', (text, shown) => {
    expect(displayError(text)).toBe(shown);
  });

  it('page failures read "Error: " and the message; native texts stay whole', () => {
    expect(failureMessage(new PageError('无法读取请联系管理员'))).toBe('Error: 无法读取请联系管理员');
    expect(failureMessage('命令执行失败: x')).toBe('命令执行失败: x');
  });
});

describe('digit filters', () => {
  it('keeps digits in order and cuts to the limit', () => {
    expect(digitsOnly('138-0013 8000x9', 11)).toBe('13800138000');
    expect(digitsOnly('12a3b4c5', 4)).toBe('1234');
    expect(digitsOnly('12.5')).toBe('125');
  });

  it.each([
    ['12.5', 12],
    ['007', 7],
    ['', null],
    ['-5', null],
    ['x1', null],
  ])('leading whole number of %j is %j', (text, n) => {
    expect(leadingWholeNumber(text)).toBe(n);
  });

  it.each([
    ['13800138000', true],
    ['19912345678', true],
    ['12800138000', false],
    ['1380013800', false],
    ['23800138000', false],
  ])('mobile %s valid=%s', (m, ok) => {
    expect(isMobileNumber(m)).toBe(ok);
  });
});

describe('condition table', () => {
  it('built-in order: non-negative ascending, then negatives as held', () => {
    expect(orderedConditions(BUILTIN_CONDITIONS).map(([c]) => c)).toEqual([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, -3, -2, -1, -4]);
  });

  it('service table keeps the answer order for negatives and skips keys without a number', () => {
    const parsed = JSON.parse(
      '{"-1":"95新","-2":"98新","-3":"99新","-4":"9成新","1":"全新","10":"97新","2":"轻微","x":"坏","3abc":"三"}',
    );
    const table = parseConditionTable(parsed);
    expect(orderedConditions(table)).toEqual([
      [1, '全新'],
      [2, '轻微'],
      [3, '三'],
      [10, '97新'],
      [-1, '95新'],
      [-2, '98新'],
      [-3, '99新'],
      [-4, '9成新'],
    ]);
  });
});

describe('read request', () => {
  const device = {
    deviceInfo: {
      udid: 'U1',
      deviceName: 'A',
      productType: 'iPhone14,2',
      modelName: 'iPhone 13 Pro',
      serialNumber: 'SN1',
      imei: '356000000000001',
      modelNumber: 'MLTE3',
      ecid: '0x1',
      productVersion: '17.5',
      activationState: 'Activated',
      idLock: '',
      isJailbroken: false,
      saleArea: 'CH',
      skuid: 'SKU9',
    },
    batteryInfo: { healthPercentage: 87, cycleCount: 0 },
  };

  it('maps the phone to the fifteen fields in order', () => {
    const req = buildReadPhoneRequest(device, new Date(2025, 2, 1, 10, 0, 0));
    expect(Object.keys(req)).toEqual([
      'sku_id', 'serial_number', 'imei1', 'model_type', 'system_version', 'battery_health', 'charge_count',
      'sales_model', 'ecid', 'udid', 'jailbreak_status', 'activation_status', 'id_lock_status', 'sales_region',
      'read_time',
    ]);
    expect(req).toMatchObject({
      sku_id: 'SKU9',
      battery_health: '87',
      charge_count: '',
      jailbreak_status: 'false',
      activation_status: '已激活',
      id_lock_status: '无锁',
      read_time: '2025-03-01 10:00:00',
    });
  });

  it('leaves absent texts and a missing battery empty', () => {
    const req = buildReadPhoneRequest({ deviceInfo: { udid: 'U2', deviceName: '', productType: 'p', modelName: '', serialNumber: '' } });
    expect(req.imei1).toBe('');
    expect(req.battery_health).toBe('');
    expect(req.charge_count).toBe('');
  });

  it.each([
    ['已激活', '已激活', '无锁'],
    ['未激活', '未激活', '无锁'],
    ['Activated', '已激活', '有锁'],
    ['Unactivated', '未激活', '无锁'],
    ['', '未激活', '无锁'],
    ['有锁', '未激活', '有锁'],
  ])('%j → activation %j, id lock %j', (v, act, lock) => {
    expect(mapActivationStatus(v)).toBe(act);
    expect(mapIdLockStatus(v)).toBe(lock);
  });

  it('a phone without serial, IMEI and product type lacks its identity', () => {
    expect(lacksIdentity({ deviceInfo: { udid: 'U', deviceName: 'x', productType: '', modelName: '', serialNumber: '' } })).toBe(true);
    expect(lacksIdentity(device)).toBe(false);
  });
});

describe('records shown', () => {
  const rec = (id: string, udid: string, state: number, product_name: string, imei1 = '', serial_number = '') =>
    ({ id, udid, state, product_name, imei1, serial_number }) as InboundRecord;
  const list = [
    rec('R1', 'U1', 0, 'iPhone 13 Pro', '356111', 'F2LXabc'),
    rec('R2', 'U2', 1, 'iPhone 12', '356222'),
    rec('R3', 'U3', 0, 'iPhone (a.b)*', '356333'),
  ];

  it.each([
    ['', [], ['R1', 'R3']],
    ['', ['U2'], ['R1', 'R2', 'R3']],
    ['IPHONE 13', [], ['R1']],
    ['F2LX', [], ['R1']],
    ['f2lx', [], []],
    ['(a.b)*', [], ['R3']],
    ['.*', [], []],
    ['356', [], ['R1', 'R3']],
  ])('keyword %j with selection %j', (kw, sel, ids) => {
    expect(shownRecords(list, sel, kw).map((r) => r.id)).toEqual(ids);
  });

  it('page count rounds up and is 0 without records', () => {
    expect(pageCount(0, 20)).toBe(0);
    expect(pageCount(21, 20)).toBe(2);
    expect(pageCount(20, 20)).toBe(1);
  });
});

describe('cached login', () => {
  it('is valid below its lifetime and removed once it is reached', () => {
    localStorage.setItem('auth_data', JSON.stringify({ nick_name: 'n', expire_time: 600, login_time: 1000 }));
    expect(loadTokenFromCache(1599)?.nick_name).toBe('n');
    expect(loadTokenFromCache(1600)).toBeNull();
    expect(localStorage.getItem('auth_data')).toBeNull();
  });

  it('a value that does not parse answers none and stays', () => {
    localStorage.setItem('auth_data', '{oops');
    vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(loadTokenFromCache()).toBeNull();
    expect(localStorage.getItem('auth_data')).toBe('{oops');
  });

  it('stores the login without its token, then tells the tool and resets the daemon', async () => {
    const fake = __createFakeBridge({
      handlers: {
        verify_login: {
          ok: { code: 0, msg: '', data: { expire_time: 7200, nick_name: '店员', token: 'T-123', shop_name: '一号店' } },
        },
      },
    });
    window.__BRINDOVA__ = fake.api;
    await expect(handleLogin('13800138000', '1234')).resolves.toBe('店员');
    const stored = JSON.parse(localStorage.getItem('auth_data')!);
    expect(Object.keys(stored).sort()).toEqual(['expire_time', 'login_time', 'nick_name', 'shop_name']);
    expect(localStorage.getItem('auth_data')).not.toContain('T-123');
    expect(fake.commands()).toEqual(['verify_login', 'set_devprobe_token', 'reset_daemon_client']);
    expect(fake.calls[0].args).toEqual({ mobile: '13800138000', code: '1234' });
    expect(fake.calls[1].args).toEqual({ token: 'T-123' });
  });

  // The shop panel after a login whose answer holds `extra`: its QR pictures (150 × 150; the service QR
  // above them is another) and the boxes saying 二维码.
  async function shopQrAfterLogin(extra: Record<string, unknown>) {
    const data = { expire_time: 7200, nick_name: 'n', token: 't', ...extra };
    window.__BRINDOVA__ = __createFakeBridge({ handlers: { verify_login: { ok: { code: 0, msg: '', data } } } }).api;
    await handleLogin('13800138000', '1234');
    render(createElement(ShopPanel));
    const panel = screen.getByTestId('shop-panel');
    return {
      pictures: [...panel.querySelectorAll('img')].filter((img) => img.getAttribute('width') === '150'),
      boxes: [...panel.querySelectorAll('div')].filter((div) => div.textContent === '二维码'),
    };
  }

  it('the shop panel shows the QR picture the login answer gives', async () => {
    const { pictures, boxes } = await shopQrAfterLogin({ shop_qr: 'https://img.example/shop/qr-1.png' });
    expect(pictures.map((img) => [img.getAttribute('src'), img.getAttribute('height'), img.alt])).toEqual([
      ['https://img.example/shop/qr-1.png', '150', '二维码'],
    ]);
    expect(boxes).toEqual([]);
  });

  it.each([[{}], [{ shop_qr: '' }], [{ shop_qr: 7 }]])(
    'without a QR address (%j) the shop panel keeps a 150 × 150 box saying 二维码',
    async (extra) => {
      const { pictures, boxes } = await shopQrAfterLogin(extra);
      expect(pictures).toEqual([]);
      expect(boxes).toHaveLength(1);
      expect(boxes[0].className.split(' ')).toEqual(expect.arrayContaining(['h-[150px]', 'w-[150px]']));
    },
  );

  it("the shop panel's QR placeholder keeps its dashed border", async () => {
    const { boxes } = await shopQrAfterLogin({});
    expect(boxes).toHaveLength(1);
    // The base styles give every element a border of no width: the box needs its width and its style.
    expect(boxes[0].className.split(' ')).toEqual(expect.arrayContaining(['border', 'border-dashed']));
  });

  it.each([
    [{ expire_time: 0, nick_name: 'n', token: 't' }],
    [{ expire_time: 60, nick_name: '', token: 't' }],
    [{ expire_time: 60, nick_name: 'n' }],
    [null],
  ])('refuses incomplete login data %j', async (data) => {
    const fake = __createFakeBridge({ handlers: { verify_login: { ok: { code: 0, msg: '', data } } } });
    window.__BRINDOVA__ = fake.api;
    await expect(handleLogin('13800138000', '1234')).rejects.toThrow('登录数据格式错误');
    expect(localStorage.getItem('auth_data')).toBeNull();
    expect(fake.commands()).toEqual(['verify_login']);
  });

  it('fails the login when the cached copy cannot be written', async () => {
    const fake = __createFakeBridge();
    window.__BRINDOVA__ = fake.api;
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const spy = vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('QuotaExceededError');
    });
    try {
      await expect(handleLogin('13800138000', '1234')).rejects.toThrow('保存登录信息失败');
      expect(fake.commands()).toEqual(['verify_login']);
    } finally {
      spy.mockRestore();
    }
  });
});
