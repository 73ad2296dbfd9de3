// The KORVANE dashboard: reads and changes the memory of the chosen project through the
// daemon's tool routes under /dashboard/api (authorised by the session cookie). Every value
// shown is set as text (textContent or text nodes); no markup is ever built from data.
'use strict';

const PAGE_SIZE = 50;
const MASK = '\u2026[secret]';

const state = {
  project: null,       // the chosen project's hash; null for the daemon's default project
  cursor: null,        // next_cursor of the memory list
  searching: false,    // the list shows search results
  pendingForget: null  // the memory the confirmation is about
};

const $ = (id) => document.getElementById(id);

// An element with attributes and children (strings become text nodes).
function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null) continue;
    if (k === 'class')
      e.className = v;
    else
      e.setAttribute(k, String(v));
  }
  for (const c of children) {
    if (c === undefined || c === null) continue;
    e.append(c instanceof Node ? c : String(c));
  }
  return e;
}

function clear(node) {
  while (node.firstChild) node.removeChild(node.firstChild);
}

function notice(text, kind) {
  const n = $('notice');
  n.textContent = text;
  n.className = 'notice ' + (kind || '');
  n.hidden = !text;
}

class SignedOut extends Error {}

// One call of a dashboard API route; resolves to the answer's data.
async function api(method, path, body) {
  const headers = {'X-Korvane-Dashboard': '1'};
  if (state.project) headers['X-Project-Hash'] = state.project;
  const init = {method, headers, credentials: 'same-origin', cache: 'no-store'};
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const response = await fetch('/dashboard/api' + path, init);
  if (response.status === 401) {
    signedOut();
    throw new SignedOut('signed out');
  }
  let answer = null;
  try {
    answer = await response.json();
  } catch (e) {
    throw new Error('HTTP ' + response.status);
  }
  if (!response.ok) throw new Error((answer && answer.detail) || 'HTTP ' + response.status);
  if (answer.success === false) throw new Error(answer.error || 'The tool reported a failure');
  return answer.data;
}

function signedOut() {
  document.body.className = 'signed-out';
  clear(document.body);
  document.body.append(
      el('main', {class: 'card', id: 'welcome'}, el('h1', {class: 'brand'}, 'KORVANE'),
         el('p', {}, 'Your dashboard session has ended.'),
         el('p', {}, 'Run ', el('code', {}, 'korvane dashboard'),
            ' in a terminal, or choose Open dashboard in the tray menu, to sign in again.')));
}

function failed(error) {
  if (error instanceof SignedOut) return;
  notice(String(error.message || error), 'error');
}

// A value as display text: numbers and texts as they are, lists joined, objects as JSON.
function show(value) {
  if (value === null || value === undefined) return '\u2014';
  if (Array.isArray(value)) {
    return value.length === 0 ?
        '\u2014' :
        value.map((v) => (typeof v === 'object' ? JSON.stringify(v) : String(v))).join(', ');
  }
  if (typeof value === 'object') return JSON.stringify(value);
  return String(value);
}

// A definition list of an object's fields; nested objects become their own groups.
function fillList(dl, object, prefix) {
  if (!prefix) clear(dl);
  for (const [key, value] of Object.entries(object || {})) {
    const name = prefix ? prefix + ' \u203a ' + key : key;
    if (value && typeof value === 'object' && !Array.isArray(value)) {
      fillList(dl, value, name);
    } else {
      dl.append(el('dt', {}, name.replace(/_/g, ' ')), el('dd', {}, show(value)));
    }
  }
}

// ---- Memories ----

function memoryItem(memory, tierLabel) {
  const content = el('p', {class: 'content'}, memory.content || '');
  const topics = memory.topics || memory.topic_tags || [];
  const meta =
      el('div', {class: 'meta'}, el('span', {class: 'tier'}, tierLabel || memory.tier || ''),
         el('span', {}, memory.created_at || ''),
         topics.length ? el('span', {}, 'topics: ' + topics.join(', ')) : null,
         memory.superseded ?
             el('span', {class: 'warn'},
                memory.superseded_by ? 'superseded by ' + memory.superseded_by : 'superseded') :
             null,
         memory.similarity !== undefined && memory.similarity !== null ?
             el('span', {}, 'match ' + memory.similarity) :
             null);
  const open = el('button', {type: 'button', class: 'open'}, 'Open');
  open.addEventListener('click', () => inspect(memory.id).catch(failed));
  const forget = el('button', {type: 'button', class: 'forget danger'}, 'Forget\u2026');
  forget.addEventListener('click', () => askForget(memory));
  const actions = el('div', {class: 'actions'}, open);
  if ((memory.content || '').includes(MASK)) {
    const reveal = el('button', {type: 'button', class: 'reveal'}, 'Reveal secret');
    let masked = memory.content;
    let shown = false;
    reveal.addEventListener('click', async () => {
      try {
        if (shown) {
          content.textContent = masked;
          reveal.textContent = 'Reveal secret';
        } else {
          const data =
              await api('POST', '/tools/inspect', {memory_id: memory.id, reveal_secrets: true});
          content.textContent = data.memory.content;
          reveal.textContent = 'Hide secret';
        }
        shown = !shown;
      } catch (e) {
        failed(e);
      }
    });
    actions.append(reveal);
  }
  actions.append(forget);
  return el(
      'li', {class: 'memory', 'data-id': memory.id}, el('code', {class: 'id'}, memory.id), meta,
      content, actions);
}

async function loadMemories(more) {
  state.searching = false;
  const params = new URLSearchParams({limit: String(PAGE_SIZE)});
  if (more && state.cursor) params.set('cursor', state.cursor);
  const data = await api('GET', '/tools/list?' + params.toString());
  const list = $('memory-list');
  if (!more) clear(list);
  for (const m of data.memories) list.append(memoryItem(m));
  state.cursor = data.next_cursor;
  $('load-more').hidden = !state.cursor;
  const shown = list.children.length;
  $('memory-summary').textContent = shown === 0 ?
      'No memories in this project yet.' :
      shown + (state.cursor ? '+' : '') + ' memories, newest first';
}

async function search(query) {
  state.searching = true;
  const data = await api('POST', '/tools/recall', {query, max_results: 20});
  const list = $('memory-list');
  clear(list);
  let count = 0;
  for (const tier of ['working', 'episodic', 'semantic', 'inherited']) {
    for (const m of data[tier] || []) {
      list.append(memoryItem(m, tier));
      ++count;
    }
  }
  state.cursor = null;
  $('load-more').hidden = true;
  $('memory-summary').textContent =
      count + ' result' + (count === 1 ? '' : 's') + ' for \u201c' + query + '\u201d';
}

async function inspect(id) {
  const data = await api('POST', '/tools/inspect', {memory_id: id});
  const panel = $('memory-detail');
  clear(panel);
  const dl = el('dl', {});
  fillList(dl, data);
  const close = el('button', {type: 'button', class: 'quiet'}, 'Close');
  close.addEventListener('click', () => {
    panel.hidden = true;
  });
  panel.append(el('h2', {}, 'Memory'), dl, close);
  panel.hidden = false;
}

function askForget(memory) {
  state.pendingForget = memory;
  $('forget-preview').textContent = memory.content || memory.id;
  $('forget-dialog').showModal();
}

async function forget(memory) {
  await api('POST', '/tools/forget', {memory_id: memory.id});
  for (const item of document.querySelectorAll('#memory-list li.memory')) {
    if (item.dataset.id === memory.id) item.remove();
  }
  const detail = $('memory-detail');
  detail.hidden = true;
  clear(detail);
  notice('Memory ' + memory.id + ' forgotten.', 'ok');
  if (!state.searching) await loadMemories(false);
}

// ---- Receipts ----

async function loadReceipts() {
  const data = await api('GET', '/tools/receipt?limit=50');
  const chain = $('chain-state');
  clear(chain);
  chain.append(
      el('span', {class: data.chain_valid ? 'badge ok' : 'badge bad'},
         data.chain_valid ? 'Chain valid' : 'Chain broken'),
      el('span', {}, ' ' + data.chain_length + ' receipts in the chain'));
  const rows = $('receipt-rows');
  clear(rows);
  for (const r of data.receipts || []) {
    const row =
        el('tr', {'data-id': r.id}, el('td', {}, r.created_at), el('td', {}, r.type),
           el('td', {}, show(r.memories_accessed)), el('td', {}, show(r.memories_created)),
           el('td', {}, el('code', {}, r.merkle_hash)));
    row.addEventListener('click', () => showReceipt(r.id).catch(failed));
    rows.append(row);
  }
}

async function showReceipt(id) {
  const data = await api('GET', '/tools/receipt?id=' + encodeURIComponent(id));
  const panel = $('receipt-detail');
  clear(panel);
  const dl = el('dl', {});
  fillList(dl, data);
  panel.append(el('h2', {}, 'Receipt'), dl);
  panel.hidden = false;
}

// ---- Health, project and settings ----

async function loadHealth() {
  const badge = $('health-badge');
  try {
    const response = await fetch('/health', {cache: 'no-store'});
    const answer = await response.json();
    fillList($('health'), answer.data);
    badge.textContent = answer.data.status;
    badge.className = 'badge ok';
  } catch (e) {
    badge.textContent = 'unreachable';
    badge.className = 'badge bad';
  }
}

async function loadStatus() {
  const data = await api('GET', '/tools/status');
  const select = $('project-select');
  clear(select);
  const projects = data.all_projects || [];
  if (!projects.some((p) => p.hash === data.project.hash)) projects.unshift(data.project);
  for (const p of projects) {
    const option = el('option', {value: p.hash}, (p.name || '?') + ' \u00b7 ' + p.hash);
    if (p.hash === data.project.hash) option.selected = true;
    select.append(option);
  }
  if (!state.project) state.project = data.project.hash;
  const summary = Object.assign({}, data);
  delete summary.all_projects;
  fillList($('status'), summary);
}

async function loadSettings() {
  const data = await api('GET', '/tools/config');
  fillList($('settings'), data.current_config || data);
}

function showTab(name) {
  for (const b of document.querySelectorAll('.tabs button')) {
    b.classList.toggle('active', b.dataset.tab === name);
  }
  for (const s of document.querySelectorAll('section.tab')) s.hidden = s.id !== 'tab-' + name;
  notice('');
  if (name === 'receipts') loadReceipts().catch(failed);
  if (name === 'system') Promise.all([loadHealth(), loadStatus(), loadSettings()]).catch(failed);
}

async function loadProject() {
  notice('');
  $('memory-detail').hidden = true;
  await Promise.all([loadStatus(), loadMemories(false)]);
}

function start() {
  for (const b of document.querySelectorAll('.tabs button')) {
    b.addEventListener('click', () => showTab(b.dataset.tab));
  }
  $('search-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const query = $('search-input').value.trim();
    (query ? search(query) : loadMemories(false)).catch(failed);
  });
  $('search-clear').addEventListener('click', () => {
    $('search-input').value = '';
    loadMemories(false).catch(failed);
  });
  $('load-more').addEventListener('click', () => loadMemories(true).catch(failed));
  $('project-select').addEventListener('change', (event) => {
    state.project = event.target.value;
    loadProject().catch(failed);
  });
  $('forget-dialog').addEventListener('close', () => {
    const memory = state.pendingForget;
    state.pendingForget = null;
    if (memory && $('forget-dialog').returnValue === 'forget') forget(memory).catch(failed);
  });
  $('sign-out').addEventListener('click', async () => {
    try {
      await api('POST', '/logout');
    } catch (e) {
      // Signed out either way.
    }
    signedOut();
  });
  loadHealth();
  loadProject().catch(failed);
}

document.addEventListener('DOMContentLoaded', start);
