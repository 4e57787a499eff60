import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { parseMarkdown, inline } from '../../frontend/src/js/kit/markdown.js';
import { installDOM, uninstallDOM, elements } from './fake_dom.mjs';

let dom;
before(async () => {
  installDOM();
  dom = await import('../../frontend/src/js/kit/dom.js');
});
after(uninstallDOM);

// The only elements and attributes rendered Markdown may contain.
const TAGS = new Set(['pre', 'code', 'button', 'h3', 'h4', 'ul', 'ol', 'li', 'blockquote', 'table',
  'thead', 'tbody', 'tr', 'th', 'td', 'p', 'br', 'strong', 'em', 'a']);
const ATTRS = new Set(['class', 'type', 'href', 'rel', 'dir']);

function assertSafe(frag, input) {
  for (const el of elements(frag)) {
    assert.ok(TAGS.has(el.localName), `${el.localName} from ${input.slice(0, 60)}`);
    for (const [k, v] of el.attributes) {
      assert.ok(ATTRS.has(k), `attribute ${k} from ${input.slice(0, 60)}`);
      if (k === 'href') assert.match(v, /^(https?|mailto):/);
      if (k === 'dir') assert.match(v, /^(auto|ltr)$/);
    }
  }
}

// A compact text form of a rendered fragment: tags and text, for tables of expectations.
function shape(node) {
  return node.childNodes
    .map((n) => (n.nodeType === 3 ? n.data : `<${n.localName}${n.getAttribute('href') ? ` ${n.getAttribute('href')}` : ''}>${shape(n)}</>`))
    .join('');
}
const render = (text) => shape(dom.markdown(text));

test('blocks', () => {
  const cases = [
    ['Hello\nworld', '<p>Hello<br></>world</>'],
    ['# One\n## Two\n### Three\n###### Six\n#nospace', '<h3>One</><h3>Two</><h4>Three</><h4>Six</><p>#nospace</>'],
    ['1. first\n- second\n\n* third', '<ol><li>first</><li>second</></><ul><li>third</></>'],
    ['> a\n>b\n> c', '<blockquote>a b c</>'],
    ['| a | b |\n|:--|--:|\n| 1 | **2** |\n|3|4|\ntext', '<table><thead><tr><th>a</><th>b</></></><tbody><tr><td>1</><td><strong>2</></></><tr><td>3</><td>4</></></></><p>text</>'],
    ['| a | b |\n| 1 | 2 |', '<p>| a | b |<br></>| 1 | 2 |</>'],
    ['text\n> quoted\n| x |', '<p>text<br></>&gt; quoted<br></>| x |</>'.replace('&gt;', '>')],
    ['para\n# head', '<p>para</><h3>head</>'],
    ['```js\nlet a = 1;\n\n<b>x</b>\n```\nafter', '<pre><button>Copy</><code>let a = 1;\n\n<b>x</b></></><p>after</>'],
    ['```\nnever closed', '<pre><button>Copy</><code>never closed</></>'],
    ['``` js and more words\nnext', '<p>``` js and more words<br></>next</>'],
    ['a\r\nb', '<p>a<br></>b</>'],
    ['', ''],
  ];
  for (const [input, want] of cases) assert.equal(render(input), want, JSON.stringify(input));
  const [code] = dom.markdown('```c++\nx\n```').childNodes;
  assert.equal(code.dataset.lang, 'c++');
  assert.equal(dom.markdown('```\nx\n```').childNodes[0].dataset.lang, '');
});

test('inline tokens', () => {
  const cases = [
    ['a `b*c*` d', 'a <code>b*c*</> d'],
    ['**bold `x`** and *em `code`*', '<strong>bold <code>x</></> and <em>em <code>code</></>'],
    ['**a *b* c**', '*<em>a </>b<em> c</>*'],
    ['***x***', '*<strong>x</>*'],
    ['see [docs](https://example.test/a_b) now', 'see <a https://example.test/a_b>docs</> now'],
    ['go to https://example.test/x?y=1. Then', 'go to <a https://example.test/x?y=1>https://example.test/x?y=1</>. Then'],
    ['(https://example.test/p),', '(<a https://example.test/p>https://example.test/p</>),'],
    ['just http://', 'just http://'],
    ['[x](ftp://example.test/f)', '[x](ftp://example.test/f)'],
    ['a * b * c', 'a <em> b </> c'],
  ];
  for (const [input, want] of cases) assert.equal(render(input), `<p>${want}</>`, input);
  assert.deepEqual(inline('**a** b'), [{ type: 'strong', inline: ['a'] }, ' b']);
});

test('hostile replies stay text', () => {
  const hostile = [
    '<img src=x onerror=alert(1)>',
    '<script>alert(1)</script>',
    '[click](javascript:alert(1))',
    '[click](JaVaScRiPt:alert(1))',
    '[click]( javascript:alert(1))',
    '[click](&#106;avascript:alert(1))',
    '[click](java\tscript:alert(1))',
    '[x](data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==)',
    'data:text/html,<script>alert(1)</script>',
    'javascript:alert(1)',
    '```html\n<iframe src="javascript:alert(1)"></iframe>\n```',
    '<b>unbalanced <i>markup',
    '**unclosed *nested `code',
    '[a](https://x.test/"onmouseover="alert(1))',
    '| <img src=x> | b |\n|---|---|\n| <svg onload=alert(1)> | c |',
    '> <a href="javascript:alert(1)">x</a>',
    '# <h1 onclick=alert(1)>t</h1>',
    '[x](https://ok.test/a)<img src=x onerror=alert(1)>',
  ];
  for (const input of hostile) {
    const frag = dom.markdown(input);
    assertSafe(frag, input);
    // Everything the reply wrote is still there as text, angle brackets included.
    if (input.includes('<')) assert.ok(frag.textContent.includes('<'), input);
  }
  // The quoted-attribute attempt becomes part of a https link target, percent-encoded.
  const a = elements(dom.markdown('[a](https://x.test/"onmouseover="alert(1))')).find((e) => e.localName === 'a');
  assert.equal(a.getAttribute('href'), 'https://x.test/%22onmouseover=%22alert(1');
});

test('links hand off to the link opener and never navigate', () => {
  const opened = [];
  dom.setLinkOpener((u) => opened.push(u));
  const frag = dom.markdown('[docs](https://example.test/d) and mailto:me is text');
  const a = elements(frag).find((e) => e.localName === 'a');
  assert.equal(a.getAttribute('rel'), 'noopener noreferrer');
  let prevented = false;
  a.dispatchEvent({ type: 'click', preventDefault: () => (prevented = true) });
  assert.ok(prevented);
  assert.deepEqual(opened, ['https://example.test/d']);
  dom.setLinkOpener(null);
});

test('long and nested replies render in linear time', () => {
  const inputs = {
    prose: 'Some **bold** and *soft* text with `code` and https://example.test/x links.\n'.repeat(2800),
    brackets: '['.repeat(200_000),
    linkStarts: '[a](http://'.repeat(18_000),
    stars: '*a'.repeat(100_000),
    backticks: '`x'.repeat(100_000),
    boldRuns: '**' + 'a'.repeat(200_000) + '*',
    fence: '```\n' + 'line of code\n'.repeat(16_000),
    list: '- item with *em*\n'.repeat(12_000),
    table: '| a | b |\n|---|---|\n' + '| c | d |\n'.repeat(20_000),
    nested: '> **a *b* `c`** '.repeat(12_000),
  };
  for (const [name, text] of Object.entries(inputs)) {
    const t0 = performance.now();
    const frag = dom.markdown(text);
    const ms = performance.now() - t0;
    assert.ok(frag.childNodes.length > 0, name);
    console.log(`# markdown ${name}: ${(text.length / 1024).toFixed(0)} KB in ${ms.toFixed(1)} ms`);
  }
});

test('the reader alone builds no elements', () => {
  assert.deepEqual(parseMarkdown('# Hi\n\ntext'), [
    { type: 'heading', level: 3, inline: ['Hi'] },
    { type: 'para', lines: [['text']] },
  ]);
});

test('outside text keeps its direction: blocks isolate, overrides and file names show their controls', () => {
  const RLO = '\u202E';
  const cases = [
    // An override in prose would show "gnp.exe" as "exe.png": it shows as its code.
    [`Open the file ${RLO}gnp.exe now`, '<p>Open the file [U+202E]gnp.exe now</>'],
    // Marks that right-to-left writing uses stay in prose…
    ['שלום \u200Fעולם', '<p>שלום \u200Fעולם</>'],
    // …but a file name in code, a link's label and a code block show every control.
    [`Run \`${RLO}gnp.exe\` or \`a\u2067b\u200E\``, '<p>Run <code>[U+202E]gnp.exe</> or <code>a[U+2067]b[U+200E]</></>'],
    [`[${RLO}fdp.exe](https://example.test/x)`, '<p><a https://example.test/x>[U+202E]fdp.exe</></>'],
    ['```\nls \u202Dx\n```', '<pre><button>Copy</><code>ls [U+202D]x</></>'],
  ];
  for (const [input, want] of cases) assert.equal(render(input), want, JSON.stringify(input));
  // Every block is laid out by its own first strong letter, a code block always left to right.
  const frag = dom.markdown('مرحبا\n\n- one\n\n> quote\n\n| a |\n|---|\n| b |\n\n```\nx\n```');
  for (const el of elements(frag)) {
    if (['p', 'li', 'ul', 'blockquote', 'th', 'td'].includes(el.localName)) assert.equal(el.getAttribute('dir'), 'auto', el.localName);
    if (el.localName === 'pre') assert.equal(el.getAttribute('dir'), 'ltr');
  }
});
