import { AppHeader } from './AppHeader';
import { RemoteImage } from './RemoteImage';
import { StepsCard } from './Steps';

export function LandingPage({ username, onLogout }: { username: string; onLogout: () => void }) {
  return (
    <div className="flex h-full w-full flex-col bg-[#f5f7fa]" data-testid="landing-page">
      <AppHeader username={username} onLogout={onLogout} />
      <div className="flex min-h-0 flex-1 flex-col items-center gap-[60px] overflow-auto p-10" data-testid="landing-content">
        {/* The illustration gives way first (keeping its shape, at most 400 high) so the page fits the window. */}
        <RemoteImage
          path="/ui/img/1.png"
          alt="设备连接示意图"
          width={600}
          height={400}
          className="max-h-[400px] min-h-[200px] w-auto max-w-full shrink basis-[400px] rounded-xl object-contain"
          style={{ aspectRatio: '3 / 2' }}
        />
        <StepsCard className="w-full max-w-[600px] shrink-0" indent />
      </div>
    </div>
  );
}
