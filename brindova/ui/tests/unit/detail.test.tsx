import { describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { DeviceDetail } from '../../src/components/DeviceDetail';
import { record } from './records.fixture';

function setup(handlers: Record<string, unknown> = {}, rec = record()) {
  const fake = __createFakeBridge({ handlers });
  window.__BRINDOVA__ = fake.api;
  const props = {
    showMessage: vi.fn(),
    onError: vi.fn(),
    onClearRecord: vi.fn(),
    onProcessedUdidsRemove: vi.fn(),
    onRefreshRecords: vi.fn(async () => []),
  };
  const view = render(<DeviceDetail record={rec} {...props} />);
  return { fake, props, view };
}

const select = () => screen.getByRole('combobox', { name: '成色' }) as HTMLSelectElement;
const field = (name: string) => screen.getByRole('textbox', { name }) as HTMLInputElement;
const selectedText = (s: HTMLSelectElement) => (s.selectedIndex >= 0 ? s.options[s.selectedIndex].text.trim() : '');

describe('record detail and single stocking', () => {
  it('condition 0 and prices 0 open with 9成新 and empty price fields', async () => {
    setup();
    await waitFor(() => expect(select().disabled).toBe(false));
    expect(selectedText(select())).toBe('9成新');
    for (const f of ['采购成本', '同行价', '售价']) expect(field(f).value).toBe('');
    for (const f of ['采购成本', '同行价', '售价']) expect(field(f).type).toBe('text');
  });

  it('refuses an empty cost, filters pasted text and stocks exactly the form values', async () => {
    const { fake, props } = setup();
    await waitFor(() => expect(select().disabled).toBe(false));
    fireEvent.click(screen.getByRole('button', { name: '确认入库' }));
    expect(props.onError).toHaveBeenCalledWith('请填写采购成本');
    expect(screen.queryByTestId('confirm-inbound')).toBeNull();

    fireEvent.change(field('采购成本'), { target: { value: '12.5' } });
    expect(field('采购成本').value).toBe('125');
    fireEvent.click(screen.getByRole('button', { name: '确认入库' }));
    fireEvent.click(screen.getByRole('button', { name: '确认' }));
    await waitFor(() => expect(props.onClearRecord).toHaveBeenCalled());
    expect(fake.callsOf('inbound').map((c) => c.args)).toEqual([
      { reqList: [{ id: 'R1', condition: -4, purchase_cost: 125, market_price: 0, sale_price: 0 }] },
    ]);
    expect(props.showMessage).toHaveBeenCalledWith('成功入库 1 台');
    expect(props.onProcessedUdidsRemove).toHaveBeenCalledWith(['U1']);
    expect(props.onRefreshRecords).toHaveBeenCalled();
  });

  it('a service table replaces the built-in one in its order', async () => {
    setup({
      query_condition: {
        ok: { code: 0, msg: '', data: { condition: JSON.parse('{"-1":"95新","-2":"98新","-4":"9成新","1":"全新","10":"97新","2":"靓"}') } },
      },
    });
    await waitFor(() => expect(select().disabled).toBe(false));
    const names = [...select().options].filter((o) => o.value !== '').map((o) => o.value);
    expect(names).toEqual(['1', '2', '10', '-1', '-2', '-4']);
  });

  it('an unknown condition code shows no option as chosen and is sent unchanged', async () => {
    const { fake } = setup({}, record({ condition: 42, purchase_cost: 300 }));
    await waitFor(() => expect(select().disabled).toBe(false));
    expect(select().value).toBe('');
    expect(selectedText(select())).toBe('');
    fireEvent.click(screen.getByRole('button', { name: '确认入库' }));
    fireEvent.click(screen.getByRole('button', { name: '确认' }));
    await waitFor(() => expect(fake.callsOf('inbound')).toHaveLength(1));
    expect(fake.callsOf('inbound')[0].args.reqList[0]).toMatchObject({ condition: 42, purchase_cost: 300 });
  });

  it.each([
    ['replaced by a newly read phone', record({ id: 'R9', udid: 'U9', purchase_cost: 900 })],
    ['cleared (the read record was not found)', null],
  ])('the confirmation stays open and stocks the record it was opened for when the shown record is %s', async (_, next) => {
    const { fake, props, view } = setup({}, record({ purchase_cost: 500 }));
    await waitFor(() => expect(select().disabled).toBe(false));
    fireEvent.click(screen.getByRole('button', { name: '确认入库' }));
    view.rerender(<DeviceDetail record={next} {...props} />);
    expect(screen.queryByTestId('confirm-inbound')).not.toBeNull();
    fireEvent.click(screen.getByRole('button', { name: '确认' }));
    await waitFor(() => expect(fake.callsOf('inbound')).toHaveLength(1));
    expect(fake.callsOf('inbound')[0].args.reqList).toEqual([
      { id: 'R1', condition: -4, purchase_cost: 500, market_price: 0, sale_price: 0 },
    ]);
    await waitFor(() => expect(props.onProcessedUdidsRemove).toHaveBeenCalledWith(['U1']));
  });

  it('a refused stocking shows the service message and keeps the form', async () => {
    const { props } = setup({ inbound: { err: 'API 返回错误: 设备已入库' } }, record({ purchase_cost: 5 }));
    await waitFor(() => expect(select().disabled).toBe(false));
    fireEvent.click(screen.getByRole('button', { name: '确认入库' }));
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: '确认' }));
    });
    await waitFor(() => expect(props.onError).toHaveBeenCalledWith('入库失败: 设备已入库'));
    expect(props.onClearRecord).not.toHaveBeenCalled();
    expect(field('采购成本').value).toBe('5');
  });

  it('shows outside texts as text', async () => {
    setup({}, record({ product_name: '<img src=x onerror=window.__p=1>' }));
    expect(screen.getByTestId('detail-title').textContent).toBe('<img src=x onerror=window.__p=1>');
    expect(document.querySelector('img[src="x"]')).toBeNull();
  });
});
