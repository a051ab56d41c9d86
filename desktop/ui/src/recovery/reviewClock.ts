// The once-a-second clock the Recovery reviews watch their expiry with, and
// the machine's RFC 3339 text of a time of seconds since the epoch, which
// they show as the person's time.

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
