export const STEPS = [
  '① 请使用数据线将设备连接到电脑；',
  '② 解锁屏幕并在设备点击信任此电脑；',
  '③ 读取设备信息后，完善价格信息，点击一键入库即可；',
  '④ 小程序侧可查看入库数据，选择数据直接确认入库；',
  '⑤ 数据仅保留 3 天，请注意读取后及时操作入库；',
];

/** The instruction card shared by the login and landing pages. */
export function StepsCard({ className = '', indent = false }: { className?: string; indent?: boolean }) {
  return (
    <div className={`rounded-xl bg-white p-[30px] shadow-md ${className}`}>
      <h3 className="mb-4 text-lg font-semibold text-[#333]">操作步骤:</h3>
      <ol className={`flex flex-col gap-3 leading-[1.8] text-[#666] ${indent ? 'pl-[25px]' : ''}`}>
        {STEPS.map((s) => (
          <li key={s}>{s}</li>
        ))}
      </ol>
      <div className="mt-4 border-t border-[#e5e7eb] pt-4 text-sm text-[#f59e0b]">
        <strong>提示：</strong>当前仅可读取苹果手机，可以同时插入多台设备
      </div>
    </div>
  );
}
