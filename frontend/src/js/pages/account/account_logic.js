// The Account tab's and the privacy dialog's decisions that need no document: which view the
// account status asks for, the sign-in form's checks, the avatar letter, the account's and a
// device's meta lines, the privacy rows and what the profile save sends. Pure: no DOM, no
// bridge calls, no events.

// "key" (no account service key), "signin" (nobody signed in) or "account".
export function accountView(status) {
  if (!status?.configured) return 'key';
  if (!status.user) return 'signin';
  return 'account';
}

const EMAIL = /^[^@\s]+@[^@\s]+\.[^@\s]+$/;

// The sign-in form's refusal, or "" when it may be sent. mode: "in" or "up".
export function formError(mode, email, password) {
  if (!EMAIL.test(String(email ?? '').trim())) return 'Enter a valid email';
  const n = String(password ?? '').length;
  if (mode === 'up' && n < 8) return 'Password needs 8+ characters';
  if (mode !== 'up' && n < 1) return 'Enter your password';
  return '';
}

// The letter of the avatar badge: the name's, else the e-mail's, else "?".
export function avatarLetter(user) {
  const from = String(user?.name || user?.email || '').trim();
  return from ? Array.from(from)[0].toUpperCase() : '?';
}

// A time of the status (RFC 3339 text) or of a row as Unix ms; 0 when there is none.
export function timeOf(value) {
  if (!value) return 0;
  if (typeof value === 'number') return value;
  const t = Date.parse(value);
  return Number.isFinite(t) ? t : 0;
}

// The muted line under the account's name; `ago` formats the last sync.
export function accountMeta(user, lastSync, ago) {
  let line = `${user?.email ?? ''} · signed in with ${user?.provider || 'email'}`;
  const t = timeOf(lastSync);
  if (t) line += ` · synced ${ago(t)}`;
  return line;
}

// Whether a device is a phone (its icon).
export const isPhone = (d) => d?.platform === 'android' || d?.platform === 'ios';

// A device's meta line; `when` formats the last-seen time.
export function deviceMeta(d, when) {
  const seen = timeOf(d?.last_seen);
  return `${d?.platform ?? ''} · v${d?.app_version || '?'} · last seen ${seen ? when(seen) : 'never'}${d?.remote_enabled ? ' · remote on' : ''}`;
}

// The Privacy card's rows: [setting, label, description].
export const PRIVACY_ROWS = Object.freeze([
  ['shareDeviceInfo', 'Device details', 'PC model, Linux version and permission status'],
  ['shareLocation', 'Approximate location', 'Country only'],
  ['shareUsage', 'Anonymous usage', 'Feature counts, never content'],
  ['shareCrash', 'Crash reports', 'Error messages only'],
]);

// The settings whose change the device row shows at once (a sync follows their save).
export const SYNCED_SHARES = Object.freeze(['shareDeviceInfo', 'shareLocation']);

// The privacy dialog's rows: [setting, label, description].
export const CONSENT_ROWS = Object.freeze([
  ['shareDeviceInfo', 'Device details', 'Linux version, PC model, app version and which permissions Ardun has (camera, microphone, location, storage). Lets you see and manage your PCs from the website and phone app.'],
  ['shareLocation', 'Approximate location', 'Country only, worked out from your internet connection. Never GPS.'],
  ['shareUsage', 'Anonymous usage', 'Which features are used, so we can improve the ones people love. Never your chats or files.'],
  ['shareCrash', 'Crash reports', 'Error messages when something breaks, so it can be fixed in the next update.'],
]);

// The dialog's switches from the settings.
export function consentChoices(settings) {
  return Object.fromEntries(CONSENT_ROWS.map(([key]) => [key, Boolean(settings?.[key])]));
}

// The settings patch of an answer: "none" turns all four off; "save" keeps the switches.
export function consentPatch(answer, choices) {
  const patch = { consentAsked: true };
  for (const [key] of CONSENT_ROWS) patch[key] = answer === 'save' ? Boolean(choices?.[key]) : false;
  return patch;
}

// What "Save profile" sends.
export function profileRecord({ displayName, phone, city, country, marketing }, fetched) {
  const consent = fetched?.consent && typeof fetched.consent === 'object' ? fetched.consent : {};
  return {
    display_name: String(displayName ?? '').trim(),
    phone: String(phone ?? '').trim(),
    city: String(city ?? '').trim(),
    country: String(country ?? '').trim().toUpperCase(),
    marketing_opt_in: Boolean(marketing),
    consent,
  };
}
