import { AppHeader } from './AppHeader';
import { RemoteImage } from './RemoteImage';
import { StepsCard } from './Steps';

export function LandingPage({ username, onLogout }: { username: string; onLogout: () => void }) {
  return (
    <div className="flex h-full w-full flex-col bg-[#f5f7fa]" data-testid="landing-page">
      <AppHeader username={username} onLogout={onLogout} />
      <div className="flex flex-1 flex-col items-center gap-[60px] overflow-auto p-10">
        <RemoteImage path="/ui/img/1.png" alt="设备连接示意图" width={600} height={400} shade className="h-auto max-h-[400px] w-[600px] max-w-full rounded-xl object-contain" style={{ aspectRatio: '3 / 2' }} />
        <StepsCard className="w-full max-w-[600px]" indent />
      </div>
    </div>
  );
}
