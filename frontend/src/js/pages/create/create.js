// The Create page: the composers for pictures, short videos and documents (one tab each, the
// last one used remembered in `S.createTab`), the gallery of creations with thumbnails, and the
// preview dialog. The decisions live in `create_logic`.
// Calls: CreateCapabilities, CreateImage, CreateVideo, CreateDocument, Creations,
// CreationPreview, OpenCreation, OpenCreationsFolder, DeleteCreation.
// Events: "create:done" while the page is shown (each arrival redraws the gallery); sends the
// page-internal "ardun:go" ("settings") from "Add a key".

import { S, call, on, guard, assistantName } from '../../core/state.js';
import { h, icon, mount, toast, modal, confirmBox, seg, field } from '../../kit/dom.js';
import { shell, tabs } from '../../kit/pagekit.js';
import {
  START_CAPS, KINDS, COMPOSERS, SIZES, ASPECTS, FORMATS, EXAMPLES, GALLERY_MAX, capsFrom, providerChoice,
  ready, newComposer, chipText, promptToSend, createCall, kindIcon, wantsThumb, tileTitle, tileMeta,
  previewMode, previewText, firstKind,
} from './create_logic.js';
import { message } from '../../kit/words.js';

const showError = (err) => toast(message(err), { error: true });

function addKey() {
  S.settingsTab = 'models';
  document.dispatchEvent(new CustomEvent('ardun:go', { detail: 'settings' }));
}

// Shows a creation: Word and PDF files open in their program; the rest in a dialog.
export async function viewCreation(c) {
  const mode = previewMode(c);
  if (mode === 'open') return void guard(() => call('OpenCreation', c.id));
  let data;
  try {
    data = await call('CreationPreview', c.id);
  } catch (err) {
    return void showError(err);
  }
  let body;
  if (mode === 'image') body = h('img', { class: 'create-preview', src: String(data ?? ''), alt: c.title ?? '' });
  else if (mode === 'video') body = h('video', { class: 'create-preview', src: String(data ?? ''), controls: true, autoplay: true });
  else body = h('pre', { class: 'create-doc selectable' }, previewText(c, data));
  await modal(c.title || '(untitled)', body, [
    { label: 'Open with app', run: async () => {
      await guard(() => call('OpenCreation', c.id));
      return false;
    } },
    { label: 'Close', kind: 'primary', value: true },
  ], { wide: true });
}

export function createPage(main) {
  let left = false;
  let caps = { ...START_CAPS };
  const composers = Object.fromEntries(KINDS.map(([id]) => [id, newComposer()]));
  const gallery = h('div', { class: 'create-gallery' });
  const { page, body } = shell(main, 'Create',
    'Ask ' + assistantName() + ' to make pictures, short videos and documents. Uses your own AI keys — files are saved on this PC.',
    [h('button', { type: 'button', class: 'btn', onclick: () => guard(() => call('OpenCreationsFolder')) }, icon('folder', 16), 'Open folder')]);
  page.classList.add('create-page');

  let drawing = 0;
  async function drawGallery() {
    const mine = ++drawing;
    let list;
    try {
      list = await call('Creations');
    } catch {
      list = [];
    }
    if (left || mine !== drawing) return;
    if (!list?.length) {
      return mount(gallery, h('div', { class: 'empty muted' }, 'Nothing created yet. Your pictures, videos and documents will appear here.'));
    }
    mount(gallery, list.slice(0, GALLERY_MAX).map(tile));
  }

  function tile(c) {
    const thumb = h('div', { class: 'create-thumb' }, icon(kindIcon(c.kind), 34));
    if (wantsThumb(c)) {
      call('CreationPreview', c.id).then((data) => {
        if (typeof data === 'string' && data.startsWith('data:image/')) {
          mount(thumb, h('img', { src: data, alt: '' }));
        }
      }, () => {}); // the icon stays
    }
    return h('div', { class: 'card create-tile', dataset: { id: c.id } },
      thumb,
      h('div', { class: 'create-tile-title', title: c.prompt ?? '' }, tileTitle(c)),
      h('div', { class: 'muted small' }, tileMeta(c)),
      h('div', { class: 'row create-tile-actions' },
        h('button', { type: 'button', class: 'btn small', onclick: () => viewCreation(c) }, 'View'),
        h('button', { type: 'button', class: 'btn small', onclick: () => guard(() => call('OpenCreation', c.id)) }, 'Open'),
        h('button', { type: 'button', class: 'icon-btn small', 'aria-label': 'Delete', title: 'Delete', onclick: async () => {
          if (!(await confirmBox('Delete this file?', tileTitle(c), 'Delete', true))) return;
          await guard(() => call('DeleteCreation', c.id));
          drawGallery();
        } }, icon('trash', 14))));
  }

  function composer(kind, view) {
    const spec = COMPOSERS[kind];
    const st = composers[kind];
    const prompt = h('textarea', {
      rows: 4, maxlength: spec.max, placeholder: spec.placeholder, value: st.prompt, 'aria-label': spec.label,
      oninput: () => (st.prompt = prompt.value),
    });
    const options = [];
    if (kind === 'image') {
      options.push(seg(SIZES, st.size, (v) => (st.size = v)));
      const choice = providerChoice(caps);
      if (choice) {
        if (!choice.some(([id]) => id === st.provider)) st.provider = '';
        options.push(h('div', { class: 'create-providers' }, seg(choice, st.provider, (v) => (st.provider = v))));
      } else {
        st.provider = '';
      }
    } else if (kind === 'video') {
      options.push(seg(ASPECTS, st.aspect, (v) => (st.aspect = v)));
    } else {
      options.push(seg(FORMATS, st.format, (v) => (st.format = v)));
      const title = h('input', {
        type: 'text', maxlength: 120, placeholder: 'Title (optional)', value: st.title, 'aria-label': 'Title',
        oninput: () => (st.title = title.value),
      });
      options.push(title);
    }
    const status = h('div', { class: 'create-status' });
    const button = h('button', { type: 'button', class: 'btn primary', onclick: () => make() }, icon('spark', 16), 'Create');

    async function make() {
      const text = promptToSend(prompt.value);
      if (!text) return void toast('Describe what you want first', { error: true });
      const [method, ...args] = createCall(kind, st, text);
      button.disabled = true;
      mount(status, h('span', { class: 'spin' }), ' ', spec.busy);
      S.emotion?.activity?.('thinking', true);
      try {
        const made = await call(method, ...args);
        mount(status, h('span', { class: 'tag on' }, 'Done'), ' ', made?.title ?? '');
        S.emotion?.react?.('happy');
        if (!left) drawGallery();
        if (made?.id && !left) viewCreation(made);
      } catch (err) {
        mount(status, h('span', { class: 'tag bad' }, 'Failed'), ' ', message(err));
        S.emotion?.react?.('worried');
      } finally {
        button.disabled = false;
        S.emotion?.activity?.('thinking', false);
      }
    }

    view.append(h('section', { class: 'card create-card' },
      ready(kind, caps) ? null : h('div', { class: 'create-banner', role: 'note' },
        h('span', { class: 'grow' }, spec.banner),
        h('button', { type: 'button', class: 'btn small', onclick: addKey }, 'Add a key')),
      field(spec.label, prompt),
      h('div', { class: 'row create-options' }, options),
      h('h4', { class: 'create-ideas' }, 'Ideas'),
      h('div', { class: 'chips' }, EXAMPLES[kind].map((text) => h('button', {
        type: 'button', class: 'chip', title: text,
        onclick: () => {
          prompt.value = text;
          st.prompt = text;
          prompt.focus();
        },
      }, chipText(text)))),
      h('div', { class: 'row create-foot' }, status, h('span', { class: 'grow' }), button)));
    view.append(h('h3', { class: 'create-heading' }, 'Your creations'), gallery);
    drawGallery();
  }

  const off = on('create:done', () => {
    if (!left) drawGallery();
  });

  const loading = h('div', { class: 'empty' }, h('span', { class: 'spin' }));
  body.append(loading);
  call('CreateCapabilities').then((answer) => (caps = capsFrom(answer)), () => {}).finally(() => {
    if (left) return;
    loading.remove();
    tabs(page, body, KINDS, firstKind(S.createTab), (kind, view) => {
      S.createTab = kind;
      composer(kind, view);
    });
  });

  return () => {
    left = true;
    off();
  };
}
