// The Create page's decisions that need no document: what the studio can do before it answers,
// provider labels and when a provider choice is offered, the example prompts and their chips,
// which call a composer makes, the gallery's tile lines, which creations get a thumbnail and
// how a preview is shown. Pure: no DOM, no bridge calls, no events.

import { ago, bytes } from '../../kit/format.js';

// The capabilities until `CreateCapabilities` answers (a failed call keeps them).
/** @type {Readonly<{ image: string[], video: boolean, documents: string[], writer: boolean }>} */
export const START_CAPS = Object.freeze({ image: [], video: false, documents: ['docx', 'pdf', 'md', 'html'], writer: false });

// The three composers: [tab id, tab label].
export const KINDS = Object.freeze([['image', 'Photo'], ['video', 'Video'], ['document', 'Document']]);

export const PROVIDER_LABELS = Object.freeze({ openai: 'OpenAI', google: 'Google Gemini', openrouter: 'OpenRouter' });

export const providerLabel = (id) => (Object.hasOwn(PROVIDER_LABELS, id) ? PROVIDER_LABELS[id] : String(id));

// The answer of `CreateCapabilities` laid over the start value, so a missing field never
// claims more than the start does.
export function capsFrom(answer) {
  const a = answer && typeof answer === 'object' ? answer : {};
  return {
    image: Array.isArray(a.image) ? a.image.map(String) : [],
    video: a.video === true,
    documents: Array.isArray(a.documents) ? a.documents.map(String) : [...START_CAPS.documents],
    writer: a.writer === true,
  };
}

// The provider choice of the picture composer: [value, label] pairs, "Auto" first, or null
// when fewer than two providers are ready (then there is nothing to choose).
export function providerChoice(caps) {
  const ready = caps?.image ?? [];
  if (ready.length < 2) return null;
  return [['', 'Auto'], ...ready.map((id) => [id, providerLabel(id)])];
}

// Per kind: the banner shown when it is not ready, the prompt box and the busy status.
export const COMPOSERS = Object.freeze({
  image: {
    banner: 'Pictures need an OpenAI, Google Gemini or OpenRouter key.',
    label: 'Picture', placeholder: 'Describe the picture…', max: 4000, busy: 'Painting…',
  },
  video: {
    banner: 'Videos need a Google Gemini key (Gemini Omni). OpenAI’s Sora API has been shut down.',
    label: 'Video', placeholder: 'Describe what happens in the video…', max: 4000,
    busy: 'Making your video — this usually takes 1–3 minutes…',
  },
  document: {
    banner: 'Documents need any connected AI model.',
    label: 'Document', placeholder: 'What should the document say?', max: 20000, busy: 'Writing…',
  },
});

// Whether the studio can make this kind now.
export function ready(kind, caps) {
  if (kind === 'image') return (caps?.image?.length ?? 0) > 0;
  if (kind === 'video') return caps?.video === true;
  return caps?.writer === true;
}

export const SIZES = Object.freeze([['square', 'Square'], ['portrait', 'Portrait'], ['landscape', 'Landscape']]);
export const ASPECTS = Object.freeze([['16:9', 'Landscape 16:9'], ['9:16', 'Vertical 9:16']]);
export const FORMATS = Object.freeze([['docx', 'Word'], ['pdf', 'PDF'], ['md', 'Markdown'], ['html', 'Web page']]);

// A fresh composer's state.
export const newComposer = () => ({ prompt: '', size: 'square', provider: '', aspect: '16:9', format: 'docx', title: '' });

export const EXAMPLES = Object.freeze({
  image: [
    'A cosy watercolour reading nook by a window, rain running down the glass',
    'A minimal two-colour logo for a small coffee shop',
    'A friendly robot gardener watering tomatoes in a sunny greenhouse',
  ],
  video: [
    'A slow drone shot over misty sea cliffs at sunrise',
    'A paper boat sailing down a rainy city street',
    'A city skyline turning from day to night',
  ],
  document: [
    'A one-page CV for a junior software developer, with placeholders for name and contact details',
    'A two-week study plan for learning a programming language',
    'A polite letter to my landlord asking to fix the heating',
  ],
});

// The text a chip shows: longer than 48 characters is cut to 46 and "…".
export function chipText(text) {
  const chars = Array.from(String(text));
  return chars.length > 48 ? chars.slice(0, 46).join('') + '…' : chars.join('');
}

export const MIN_PROMPT = 3;

// The trimmed prompt when it is long enough to send, else null.
export function promptToSend(text) {
  const p = String(text ?? '').trim();
  return Array.from(p).length >= MIN_PROMPT ? p : null;
}

// The bound call of one composer: [method, ...arguments] for the trimmed prompt.
export function createCall(kind, state, prompt) {
  if (kind === 'image') return ['CreateImage', prompt, state.provider ?? '', state.size || 'square'];
  if (kind === 'video') return ['CreateVideo', prompt, state.aspect || '16:9'];
  return ['CreateDocument', prompt, state.format || 'docx', String(state.title ?? '').trim()];
}

export const GALLERY_MAX = 60;
export const THUMB_MAX = 15000000;

export const KIND_ICONS = Object.freeze({ image: 'image', video: 'video', document: 'doc' });
export const kindIcon = (kind) => KIND_ICONS[kind] ?? 'file';

// Whether a tile asks for a picture instead of its icon.
export const wantsThumb = (c) => c?.kind === 'image' && (Number(c.size) || 0) < THUMB_MAX;

// A creation's time (RFC 3339 text) as Unix ms; 0 when it cannot be read.
export function createdMs(c) {
  const t = Date.parse(String(c?.created ?? ''));
  return Number.isFinite(t) ? t : 0;
}

export const tileTitle = (c) => c?.title || '(untitled)';

// The line under a tile's title: the kind, the size and the age.
export function tileMeta(c, now = Date.now()) {
  return `${c?.kind ?? ''} · ${bytes(c?.size)} · ${ago(createdMs(c), now)}`;
}

// How "View" shows a creation: "open" hands Word and PDF files to their program; "image",
// "video" and "text" are shown in the dialog.
export function previewMode(c) {
  if (c?.kind === 'image') return 'image';
  if (c?.kind === 'video') return 'video';
  const mime = String(c?.mime ?? '');
  return mime.includes('markdown') || mime.includes('html') ? 'text' : 'open';
}

// A document's preview text: HTML with every tag replaced by a space and the white space
// before each line end removed; Markdown unchanged.
export function previewText(c, text) {
  const t = String(text ?? '');
  if (!String(c?.mime ?? '').includes('html')) return t;
  return t.replace(/<[^>]*>/g, ' ').replace(/[ \t\f\v\r]+\n/g, '\n');
}

// The tab a visit opens on: the remembered one when it names a composer, else "image".
export const firstKind = (remembered) => (KINDS.some(([id]) => id === remembered) ? remembered : 'image');
