// The Remote access tab's decisions that need no document: the phone app's address, the running
// session's line, the PC's name in the field, the stop shortcut and the safety text. The safety
// text names only what the host enforces: the 2-hour limit, the refused key combinations, the
// audit rows and the Stop shortcut. Pure: no DOM, no bridge calls, no events.

export const DEFAULT_SITE = 'https://ardun.example';

// The phone app's address: the status's site (else the built-in one) and "/app/".
export function appLink(site) {
  return String(site || DEFAULT_SITE).replace(/\/+$/, '') + '/app/';
}

// The running session's muted line.
export function sessionLine(status) {
  return `${status?.remoteBy || 'A device'} · ${status?.remoteViewOnly ? 'view only' : 'can control mouse and keyboard'}`;
}

// The name field's starting text: the setting, else the status's name, else empty.
export function pcName(settings, status) {
  return settings?.deviceName || status?.deviceName || '';
}

// The Stop shortcut as the settings hold it, else the default.
export function stopKey(settings) {
  return settings?.hotkeys?.stop || 'Ctrl+Alt+S';
}

// The "How it stays safe" text.
export function safetyText(settings) {
  return 'The screen streams directly between your devices over an encrypted connection (DTLS) — it never passes through our servers. ' +
    'Sessions end after 2 hours; Ctrl+Alt+Del, Super+L and the keys that leave the desktop (Ctrl+Alt+Backspace, Ctrl+Alt+F1–F12, Alt+SysRq) cannot be sent; ' +
    'every session is written to the audit log, and the Stop shortcut (' + stopKey(settings) + ') ends sharing instantly. ' +
    'Some strict company or mobile networks block direct connections; if a session will not start, try another network.';
}
