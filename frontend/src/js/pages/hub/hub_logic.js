// The messaging hub page's decisions that need no document: the Inbox's contact choices and the
// send target they carry, a message's heading line and side, a channel's status badge, the
// pairing chip, what Approve sends and the WhatsApp relay address. Pure: no DOM, no bridge
// calls, no events.

export const CHANNEL_CHOICES = Object.freeze([['telegram', 'Telegram'], ['whatsapp', 'WhatsApp']]);

// The Inbox drop-down: approved contacts in the order received, as [channel|address, label].
export function contactChoices(contacts) {
  return (Array.isArray(contacts) ? contacts : [])
    .filter((c) => c && !c.pending)
    .map((c) => [`${c.channel}|${c.address}`, `${c.name || c.address} (${c.channel})`]);
}

// The chosen value split back into {channel, to}; null when nothing is chosen.
export function sendTarget(value) {
  const v = String(value ?? '');
  const at = v.indexOf('|');
  if (at <= 0) return null;
  return { channel: v.slice(0, at), to: v.slice(at + 1) };
}

// A message's heading: "From Ana · telegram · <time>" or "To …"; `when` formats the time.
export function messageLine(m, when) {
  return `${m?.dir === 'in' ? 'From' : 'To'} ${m?.name || m?.contact || ''} · ${m?.channel ?? ''} · ${when(m?.ts)}`;
}

// A channel row's badge: {text, cls}.
export function channelBadge(row) {
  if (row?.error) return { text: 'error', cls: 'tag bad' };
  if (row?.polling) return { text: 'connected', cls: 'tag on' };
  if (row?.configured) return { text: 'configured', cls: 'tag' };
  return { text: 'not set up', cls: 'tag off' };
}

// The row of one channel among the status rows; a missing row counts as not configured.
export function channelRow(rows, channel) {
  return (Array.isArray(rows) ? rows : []).find((r) => r?.channel === channel) ?? { channel, configured: false };
}

// The pairing chip's text.
export function pairText(code) {
  return code ? `Send ${code} to the bot (works for WhatsApp too, 10 minutes)` : '—';
}

// The arguments of Approve: channel, name (else the address), address (WhatsApp with "+"), off.
export function approveArgs(c) {
  const address = c?.channel === 'whatsapp' && !String(c.address ?? '').startsWith('+') ? '+' + c.address : c?.address ?? '';
  return [c?.channel, c?.name || c?.address || '', address, false];
}

// The WhatsApp relay's parts: {address, note}; the note only when the port is not set.
export function relayAddress(port) {
  const p = Number(port);
  const known = Number.isInteger(p) && p > 0;
  return {
    address: `http://127.0.0.1:${known ? p : '<webhookPort>'}/x/whatsapp`,
    note: known ? '' : '  (set the port in Settings → Advanced → Brain & search)',
  };
}

// What saving a channel says, read from its status row after the save: "connected" only when
// the status says so. {text, error}.
export function channelSaved(row, label) {
  if (row?.error) return { text: `${label} isn’t connected: ${row.error}`, error: true };
  if (row?.polling) return { text: `${label} connected`, error: false };
  if (row?.configured) return { text: `${label} saved`, error: false };
  return { text: `${label} isn’t set up yet`, error: true };
}
