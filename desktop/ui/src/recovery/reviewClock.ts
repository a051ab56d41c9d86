// The once-a-second clock the Recovery reviews watch their expiry with, and
// how they write a time of seconds since the epoch.

import { useEffect, useState } from "react";

export function useNow(): number {
  const [now, setNow] = useState(() => Math.floor(Date.now() / 1000));
  useEffect(() => {
    const timer = setInterval(() => setNow(Math.floor(Date.now() / 1000)), 1000);
    return () => clearInterval(timer);
  }, []);
  return now;
}

export function isoTime(seconds: number): string {
  return new Date(seconds * 1000).toISOString();
}
