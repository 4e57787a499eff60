import { test } from 'node:test';
import assert from 'node:assert/strict';

import { safeSrc, safeUrl, showDirectionControls, showOverrides } from '../../frontend/src/js/kit/safe.js';

test('safeUrl keeps http, https and mailto links and refuses every other scheme', () => {
  const cases = [
    ['https://example.test/a?b=1#c', 'https://example.test/a?b=1#c'],
    ['http://example.test', 'http://example.test/'],
    ['mailto:someone@example.test', 'mailto:someone@example.test'],
    ['HTTPS://Example.TEST/X', 'https://example.test/X'],
    ['javascript:alert(1)', ''],
    ['JaVaScRiPt:alert(1)', ''],
    [' \tjavascript:alert(1)', ''],
    ['java\nscript:alert(1)', ''],
    ['java\tscript:alert(1)', ''],
    ['\u0001javascript:alert(1)', ''],
    ['data:text/html,<script>alert(1)</script>', ''],
    ['vbscript:msgbox(1)', ''],
    ['file:///etc/passwd', ''],
    ['blob:https://example.test/uuid', ''],
    ['http://[::1', ''],
    ['', ''],
    ['   ', ''],
    [null, ''],
    [42, ''],
    // Entity-encoded schemes are not decoded: they stay a harmless relative path.
    ['&#106;avascript:alert(1)', 'https://base.invalid/&#106;avascript:alert(1)'],
  ];
  for (const [input, want] of cases) assert.equal(safeUrl(input), want, JSON.stringify(input));
});

test('safeSrc accepts media data, blobs, account pictures and plain app paths only', () => {
  const cases = [
    ['data:image/png;base64,iVBORw0KGgo=', true],
    ['data:video/mp4;base64,AAAA', true],
    ['data:audio/mpeg;base64,AAAA', true],
    ['blob:ardun://app/1234', true],
    ['https://lh3.googleusercontent.com/a/photo.jpg', true],
    ['img/icon.png', true],
    ['/img/icon.png', true],
    ['vendor/mediapipe/hands_solution_packed_assets.data', true],
    ['data:text/html;base64,PHNjcmlwdD4=', false],
    ['DATA:image/png;base64,AAAA', false],
    ['https://lh3.googleusercontent.com.evil.test/a.png', false],
    ['https://evil.test/a.png', false],
    ['http://lh3.googleusercontent.com/a.png', false],
    ['../secret.png', false],
    ['img/../../etc/passwd', false],
    ['file:///home/user/a.png', false],
    ['//evil.test/a.png', false],
    ['img/a b.png', false],
    ['javascript:alert(1)', false],
    ['', false],
    [undefined, false],
  ];
  for (const [input, ok] of cases) assert.equal(safeSrc(input), ok ? input : '', JSON.stringify(input));
});

test('direction controls: every one shows in file names, only embeddings and overrides in prose', () => {
  const all = '\u202A\u202B\u202C\u202D\u202E\u2066\u2067\u2068\u2069\u200E\u200F\u061C';
  assert.equal(showDirectionControls(`a${all}b`),
    'a[U+202A][U+202B][U+202C][U+202D][U+202E][U+2066][U+2067][U+2068][U+2069][U+200E][U+200F][U+061C]b');
  assert.equal(showOverrides(`a${all}b`), 'a[U+202A][U+202B][U+202C][U+202D][U+202E]\u2066\u2067\u2068\u2069\u200E\u200F\u061Cb');
  // Letters of right-to-left scripts and other invisible characters are left alone.
  for (const text of ['שלום', 'مرحبا', 'zero\u200Bwidth', 'report.pdf', '']) {
    assert.equal(showDirectionControls(text), text);
    assert.equal(showOverrides(text), text);
  }
  assert.equal(showDirectionControls(null), '');
});
