import { describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { BatchInboundModal } from '../../src/components/BatchInboundModal';
import { record } from './records.fixture';

function setup(handlers: Record<string, unknown> = {}, records = [
  record({ id: 'R1', udid: 'U1', imei1: 'I1', condition: -4 }),
  record({ id: 'R2', udid: 'U1', imei1: '', serial_number: 'S2', condition: 0, purchase_cost: 800 }),
  record({ id: 'R3', udid: 'U3', imei1: 'I3', condition: 1, purchase_cost: 100 }),
]) {
  const fake = __createFakeBridge({ handlers });
  window.__BRINDOVA__ = fake.api;
  const props = {
    onClose: vi.fn(),
    onSelectionChange: vi.fn(),
    showMessage: vi.fn(),
    onError: vi.fn(),
    onInboundSuccess: vi.fn(),
    onProcessedUdidsRemove: vi.fn(),
    onRefreshRecords: vi.fn(async () => []),
  };
  const frozen = records.map((r) => Object.freeze({ ...r }));
  render(<BatchInboundModal isOpen records={frozen} {...props} />);
  return { fake, props, records: frozen };
}

const row = (id: string) => document.querySelector(`tr[data-row-id="${id}"]`) as HTMLElement;
const price = (id: string, name: string) => within(row(id)).getByRole('textbox', { name }) as HTMLInputElement;

describe('batch stocking', () => {
  it('validates ticked rows in order and names rows by IMEI, else serial number', async () => {
    const { props } = setup();
    fireEvent.click(screen.getByTestId('batch-confirm'));
    expect(props.onError).toHaveBeenLastCalledWith('设备 I1 的采购价不能为空');
    fireEvent.change(price('R1', '采购价'), { target: { value: '12.5' } });
    expect(price('R1', '采购价').value).toBe('12');
    fireEvent.click(screen.getByTestId('batch-confirm'));
    expect(props.onError).toHaveBeenLastCalledWith('设备 S2 的成色不能为空');
    // Unticking that row lets the others go.
    fireEvent.click(within(row('R2')).getByRole('checkbox'));
    expect(screen.getByTestId('batch-count').textContent).toBe('已选 2 条');
    fireEvent.click(screen.getByTestId('batch-confirm'));
    expect(screen.getByTestId('confirm-inbound')).toBeTruthy();
  });

  it('sends only ticked rows, reports success and closes; the list records stay untouched', async () => {
    const { fake, props, records } = setup();
    fireEvent.change(price('R1', '采购价'), { target: { value: '12.5' } });
    fireEvent.change(price('R1', '售价'), { target: { value: '99' } });
    fireEvent.click(within(row('R2')).getByRole('checkbox'));
    fireEvent.click(screen.getByTestId('batch-confirm'));
    fireEvent.click(within(screen.getByTestId('confirm-inbound')).getByRole('button', { name: '确认' }));
    await waitFor(() => expect(props.onClose).toHaveBeenCalled());
    expect(fake.callsOf('inbound').map((c) => c.args.reqList)).toEqual([
      [
        { id: 'R1', condition: -4, purchase_cost: 12, market_price: 0, sale_price: 99 },
        { id: 'R3', condition: 1, purchase_cost: 100, market_price: 0, sale_price: 0 },
      ],
    ]);
    expect(props.showMessage).toHaveBeenCalledWith('批量入库完成，成功 2 台');
    expect(props.onSelectionChange).toHaveBeenCalledWith([]);
    expect(props.onInboundSuccess).toHaveBeenCalled();
    expect(props.onProcessedUdidsRemove).toHaveBeenCalledWith(['U1', 'U3']);
    expect(records[0].purchase_cost).toBe(0);
  });

  it('code 0 without data counts as 0 stocked and closes', async () => {
    const { props } = setup({ inbound: { ok: { code: 0, msg: '', data: null } } }, [record({ purchase_cost: 5, condition: -4 })]);
    fireEvent.click(screen.getByTestId('batch-confirm'));
    fireEvent.click(within(screen.getByTestId('confirm-inbound')).getByRole('button', { name: '确认' }));
    await waitFor(() => expect(props.onClose).toHaveBeenCalled());
    expect(props.showMessage).toHaveBeenCalledWith('批量入库完成，成功 0 台');
  });

  it('ignores a second confirmation while the call runs, and reports a failure', async () => {
    const { fake, props } = setup({ inbound: { hold: true } }, [record({ purchase_cost: 5, condition: -4 })]);
    const confirmOnce = () => {
      fireEvent.click(screen.getByTestId('batch-confirm'));
      const dlg = screen.queryByTestId('confirm-inbound');
      if (dlg) fireEvent.click(within(dlg).getByRole('button', { name: '确认' }));
    };
    confirmOnce();
    await waitFor(() => expect(fake.heldCount('inbound')).toBe(1));
    confirmOnce();
    expect(fake.callsOf('inbound')).toHaveLength(1);
    fake.release('inbound', { err: 'API 返回错误: 库存已满' });
    await waitFor(() => expect(props.onError).toHaveBeenCalledWith('批量入库失败: 库存已满'));
    expect(props.onClose).not.toHaveBeenCalled();
  });

  it('dropping every row leaves nothing to stock', () => {
    const { props } = setup({}, [record()]);
    fireEvent.click(within(row('R1')).getByRole('button', { name: '删除' }));
    expect(screen.getByTestId('batch-count').textContent).toBe('已选 0 条');
    fireEvent.click(screen.getByTestId('batch-confirm'));
    expect(props.onError).toHaveBeenCalledWith('请至少选择一台设备进行入库');
  });
});
