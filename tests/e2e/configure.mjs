// Points a fresh development server at the fake model service:
//   ARDUN_DEV_URL=... node configure.mjs <fake base URL> <folder the file tools may use>
// The fake is the "lmstudio" entry (OpenAI-compatible, no key), and routing is
// fixed to it so that every chat reaches the fake.

import { api } from './helper.mjs';

const [fakeURL, folder] = process.argv.slice(2);
if (!fakeURL || !folder) {
  console.error('usage: node configure.mjs <fake base URL> <allowed folder>');
  process.exit(2);
}
await api('ConfigureProvider', 'lmstudio', {
  enabled: true,
  baseUrl: fakeURL,
  defaultModel: 'fake-model',
});
await api('UpdateSettings', {
  router: { strategy: 'fixed', provider: 'lmstudio', model: 'fake-model', allowCloud: false },
  allowedRoots: [folder],
});
const providers = await api('Providers');
const entry = providers.find((p) => p.id === 'lmstudio');
console.log(`configured lmstudio → ${fakeURL}: ${JSON.stringify(entry)}`);
