// VYR Studio's page: the 3D view of every actor, the plug-in's panel, the console, the data
// folder's files and a timeline per actor, all fed by the studio inside the game.
import * as THREE from 'three';
import { OrbitControls } from 'three/orbit';
import { CSS2DRenderer, CSS2DObject } from 'three/labels';

const token = window.VYR_TOKEN;
const $ = (id) => document.getElementById(id);

async function api(path, body) {
  const options = { headers: { 'X-VYR-Token': token } };
  if (body !== undefined) {
    options.method = 'POST';
    options.headers['Content-Type'] = 'application/json';
    options.body = JSON.stringify(body);
  }
  const response = await fetch(path, options);
  const data = await response.json().catch(() => ({}));
  if (!response.ok) throw new Error(data.error || response.statusText);
  return data;
}

// What scripts (and the end-to-end test) can read of the page.
const studio = window.studio = {
  frames: 0, latest: null, selected: 0, panel: [], consoleLines: [], errors: [],
  jointPosition(actorId, name) {
    const actor = this.latest && this.latest.actors.find((a) => a.id === actorId);
    if (!actor) return null;
    const i = actor.nodes.indexOf(name);
    return i < 0 ? null : actor.p.slice(3 * i, 3 * i + 3);
  },
  sliderValue(label) {
    const w = this.panel.find((x) => (x.kind === 'sliderFloat' || x.kind === 'sliderInt') && x.label === label);
    return w ? w.value : null;
  },
};

// ---------------------------------------------------------------- 3D view (Z up, game units)
const canvas = $('canvas');
const renderer = new THREE.WebGLRenderer({ canvas, antialias: true, preserveDrawingBuffer: true });
renderer.setPixelRatio(window.devicePixelRatio);
const background = new THREE.Color(0x15181d);
renderer.setClearColor(background);
const scene = new THREE.Scene();
const camera = new THREE.PerspectiveCamera(45, 1, 0.05, 500);
camera.up.set(0, 0, 1);
camera.position.set(4.5, -5.5, 3.2);
const controls = new OrbitControls(camera, canvas);
controls.target.set(0, 0.8, 0.9);
controls.update();
const labels = new CSS2DRenderer();
labels.domElement.style.position = 'absolute';
labels.domElement.style.top = '0';
labels.domElement.style.pointerEvents = 'none';
$('view').appendChild(labels.domElement);
const grid = new THREE.GridHelper(12, 24, 0x3a4452, 0x262d36);
grid.rotation.x = Math.PI / 2;  // the XY plane: the ground of a Z-up world
scene.add(grid);
scene.add(new THREE.AxesHelper(0.5));

const figures = new Map();  // actor id -> { lines, points, label, count }
const kBone = 0x7fb7e6, kSelected = 0xffd166;
const kHelpers = new Set(['Camera', 'Eye_Target', 'FaceGenNode']);

function figureFor(actor) {
  let figure = figures.get(actor.id);
  if (figure && figure.count === actor.nodes.length) return figure;
  if (figure) { scene.remove(figure.lines, figure.points, figure.label); }
  const n = actor.nodes.length;
  const segments = new THREE.BufferGeometry();
  segments.setAttribute('position', new THREE.BufferAttribute(new Float32Array(n * 6), 3));
  const lines = new THREE.LineSegments(segments, new THREE.LineBasicMaterial({ color: kBone }));
  const joints = new THREE.BufferGeometry();
  joints.setAttribute('position', new THREE.BufferAttribute(new Float32Array(n * 3), 3));
  const points = new THREE.Points(joints, new THREE.PointsMaterial({ color: kBone, size: 0.05 }));
  const div = document.createElement('div');
  div.className = 'label';
  div.textContent = actor.name;
  const label = new CSS2DObject(div);
  lines.frustumCulled = points.frustumCulled = false;
  scene.add(lines, points, label);
  figure = { lines, points, label, count: n, head: Math.max(0, actor.nodes.indexOf('Head')) };
  figures.set(actor.id, figure);
  return figure;
}

function showFrame(frame) {
  studio.latest = frame;
  studio.frames++;
  const seen = new Set();
  for (const actor of frame.actors) {
    seen.add(actor.id);
    const figure = figureFor(actor);
    const seg = figure.lines.geometry.attributes.position.array;
    let k = 0;
    for (let i = 0; i < actor.nodes.length; i++) {
      const parent = actor.parents[i];
      // The root sits at the actor's feet and the helpers (camera, eye target, face) are no bones.
      if (parent < 0 || parent === 0 || kHelpers.has(actor.nodes[i])) continue;
      for (const j of [parent, i]) { seg[k++] = actor.p[3 * j]; seg[k++] = actor.p[3 * j + 1]; seg[k++] = actor.p[3 * j + 2]; }
    }
    figure.lines.geometry.setDrawRange(0, k / 3);
    figure.lines.geometry.attributes.position.needsUpdate = true;
    figure.points.geometry.attributes.position.array.set(actor.p);
    figure.points.geometry.attributes.position.needsUpdate = true;
    const h = figure.head;
    figure.label.position.set(actor.p[3 * h], actor.p[3 * h + 1], actor.p[3 * h + 2] + 0.3);
    const selected = actor.id === studio.selected;
    figure.lines.material.color.setHex(selected ? kSelected : kBone);
    figure.points.material.color.setHex(selected ? kSelected : kBone);
    figure.label.element.classList.toggle('selected', selected);
  }
  for (const [id, figure] of figures) {
    if (!seen.has(id)) { scene.remove(figure.lines, figure.points, figure.label); figures.delete(id); }
  }
}

function resize() {
  const view = $('view');
  const w = view.clientWidth, h = view.clientHeight;
  renderer.setSize(w, h, false);
  labels.setSize(w, h);
  camera.aspect = w / Math.max(1, h);
  camera.updateProjectionMatrix();
}
window.addEventListener('resize', resize);
resize();
(function draw() {
  requestAnimationFrame(draw);
  controls.update();
  renderer.render(scene, camera);
  labels.render(scene, camera);
})();
// Pixels of the last drawing that are not the background (the end-to-end test reads it).
studio.drawnPixels = () => {
  const gl = renderer.getContext();
  const w = gl.drawingBufferWidth, h = gl.drawingBufferHeight;
  const pixels = new Uint8Array(w * h * 4);
  gl.readPixels(0, 0, w, h, gl.RGBA, gl.UNSIGNED_BYTE, pixels);
  const bg = [background.r * 255, background.g * 255, background.b * 255].map(Math.round);
  let count = 0;
  for (let i = 0; i < pixels.length; i += 4)
    if (Math.abs(pixels[i] - bg[0]) + Math.abs(pixels[i + 1] - bg[1]) + Math.abs(pixels[i + 2] - bg[2]) > 24) count++;
  return count;
};

// ---------------------------------------------------------------- actors and selection
function showActors(actors) {
  const select = $('actor');
  const keep = studio.selected;
  select.innerHTML = '';
  for (const actor of actors) {
    const option = document.createElement('option');
    option.value = actor.id;
    option.textContent = `${actor.name} (${actor.id.toString(16).toUpperCase().padStart(8, '0')})`;
    select.appendChild(option);
  }
  if (actors.some((a) => a.id === keep)) select.value = keep;
  else if (actors.length) studio.selected = actors[0].id;
}
$('actor').addEventListener('change', async (e) => {
  studio.selected = Number(e.target.value);
  try { showPanel((await api('/api/select', { actor: studio.selected })).panel); } catch (err) { note(err); }
});

function note(err) {
  studio.errors.push(String(err.message || err));
  $('status').textContent = String(err.message || err);
}

// ---------------------------------------------------------------- the plug-in's panel
let panelBusy = 0;  // a control in flight or a slider held: live updates wait
async function control(body) {
  panelBusy++;
  try { showPanel((await api('/api/panel', body)).panel); } catch (err) { note(err); } finally { panelBusy--; }
}

// The panel is rebuilt only when its widgets change kind or label; otherwise values are updated
// in place, so a button under the pointer stays the same element while the panel streams.
let panelShape = '';
let panelUpdaters = [];
function showPanel(widgets) {
  if (!widgets) return;
  studio.panel = widgets;
  const shape = widgets.map((w) => `${w.kind}:${w.label}:${w.kind === 'list' ? '' : (w.items || []).length}`).join('|');
  if (shape === panelShape) {
    widgets.forEach((w, i) => panelUpdaters[i](w));
    return;
  }
  panelShape = shape;
  panelUpdaters = [];
  const root = document.createElement('div');
  const stack = [root];
  const here = () => stack[stack.length - 1];
  const none = () => {};
  for (const w of widgets) {
    let update = none;
    switch (w.kind) {
      case 'tabs': {
        const bar = document.createElement('div');
        bar.className = 'tabs';
        const buttons = w.items.map((name, i) => {
          const b = document.createElement('button');
          b.textContent = name;
          b.onclick = () => control({ kind: 'tab', value: i });
          bar.appendChild(b);
          return b;
        });
        update = (x) => buttons.forEach((b, i) => { b.className = i === x.selected ? 'on' : ''; });
        here().appendChild(bar);
        break;
      }
      case 'splitBegin': {
        const split = document.createElement('div');
        split.className = 'split';
        const first = document.createElement('div');
        first.className = 'pane';
        first.style.flex = String(w.value);
        split.appendChild(first);
        here().appendChild(split);
        stack.push(split, first);
        break;
      }
      case 'splitNext': {
        stack.pop();
        const second = document.createElement('div');
        second.className = 'pane';
        second.style.flex = '1';
        here().appendChild(second);
        stack.push(second);
        break;
      }
      case 'splitEnd': stack.pop(); stack.pop(); break;
      case 'separator': { const d = document.createElement('div'); d.className = 'sep'; here().appendChild(d); break; }
      case 'text': {
        const d = document.createElement('div');
        here().appendChild(d);
        update = (x) => { d.textContent = x.label; };
        break;
      }
      case 'button': {
        const b = document.createElement('button');
        b.textContent = w.label;
        b.onclick = () => control({ kind: 'press', label: w.label });
        here().appendChild(b);
        break;
      }
      case 'checkbox': {
        const l = document.createElement('label');
        const c = document.createElement('input');
        c.type = 'checkbox';
        c.onchange = () => control({ kind: 'toggle', label: w.label });
        l.append(c, ' ' + w.label);
        here().appendChild(l);
        update = (x) => { c.checked = x.checked; };
        break;
      }
      case 'input': {
        const l = document.createElement('label');
        const t = document.createElement('input');
        t.onkeydown = (e) => { if (e.key === 'Enter') control({ kind: 'text', label: w.label, text: t.value }); };
        l.append(w.label + ' ', t);
        here().appendChild(l);
        update = (x) => { if (document.activeElement !== t) t.value = x.items[0] || ''; };
        break;
      }
      case 'sliderInt':
      case 'sliderFloat': {
        const row = document.createElement('div');
        row.className = 'slider';
        const name = document.createElement('span');
        name.textContent = w.label;
        const r = document.createElement('input');
        r.type = 'range';
        r.min = w.min; r.max = w.max;
        r.step = w.kind === 'sliderInt' ? 1 : Math.max((w.max - w.min) / 1000, 0.001);
        r.dataset.label = w.label;
        const out = document.createElement('output');
        let held = false;
        r.onpointerdown = () => { held = true; };
        r.onpointerup = () => { held = false; };
        r.onchange = () => control({ kind: 'slider', label: w.label, value: Number(r.value) });
        row.append(name, r, out);
        here().appendChild(row);
        update = (x) => {
          out.textContent = x.kind === 'sliderInt' ? x.value : Number(x.value).toFixed(3);
          if (!held) r.value = x.value;
        };
        break;
      }
      case 'list': {
        const ul = document.createElement('ul');
        ul.className = 'list';
        here().appendChild(ul);
        update = (x) => {
          while (ul.children.length > x.items.length) ul.lastChild.remove();
          x.items.forEach((text, i) => {
            let li = ul.children[i];
            if (!li) { li = document.createElement('li'); li.onclick = () => control({ kind: 'item', value: i }); ul.appendChild(li); }
            if (li.textContent !== text) li.textContent = text;
            li.className = i === x.selected ? 'on' : '';
          });
        };
        break;
      }
      default: break;
    }
    update(w);
    panelUpdaters.push(update);
  }
  $('panel').replaceChildren(root);
}

// ---------------------------------------------------------------- console
function addConsole(lines) {
  const log = $('console-log');
  for (const line of lines) studio.consoleLines.push(line);
  if (studio.consoleLines.length > 2000) studio.consoleLines.splice(0, studio.consoleLines.length - 2000);
  log.textContent = studio.consoleLines.slice(-300).join('\n');
  log.scrollTop = log.scrollHeight;
}
$('console-input').addEventListener('keydown', async (e) => {
  if (e.key !== 'Enter') return;
  const line = e.target.value.trim();
  if (!line) return;
  e.target.value = '';
  try {
    const answer = await api('/api/console', { line });
    if (!answer.ran) addConsole([`(no console command runs "${line}")`]);
  } catch (err) { note(err); }
});
$('quit').addEventListener('click', () => api('/api/quit', {}).catch(note));

// ---------------------------------------------------------------- files
async function showFiles() {
  const { files } = await api('/api/files');
  const ul = $('files');
  ul.innerHTML = '';
  for (const path of files) {
    const li = document.createElement('li');
    li.textContent = path;
    li.onclick = () => {
      for (const other of ul.children) other.classList.remove('on');
      li.classList.add('on');
      openFile(path);
    };
    ul.appendChild(li);
  }
}

function el(tag, text) { const e = document.createElement(tag); if (text !== undefined) e.textContent = text; return e; }

async function openFile(path) {
  const info = $('file-info');
  info.replaceChildren(el('div', 'reading ' + path + '…'));
  const actor = studio.latest && studio.latest.actors.find((a) => a.id === studio.selected);
  const race = actor ? actor.race : 'HumanRace';
  let answer;
  try { answer = await api(`/api/file?path=${encodeURIComponent(path)}&race=${encodeURIComponent(race)}`); }
  catch (err) { info.replaceChildren(el('div', String(err.message))); return; }
  studio.file = answer;
  if (answer.kind === 'clip') showClip(info, answer);
  else if (answer.kind === 'graph') showGraph(info, answer);
  else info.replaceChildren(el('div', 'Neither a clip nor a blend graph.'));
}

function showClip(info, answer) {
  info.replaceChildren();
  let report;
  try { report = JSON.parse(answer.output); } catch { info.appendChild(el('pre', answer.output || answer.error)); return; }
  info.appendChild(el('div', `${report.file} for ${report.skeleton} (${report.joints} joints)`));
  for (const a of report.animations) {
    info.appendChild(el('h3', `Animation "${a.name}"`));
    info.appendChild(el('div', a.loads
      ? `duration ${a.duration.toFixed(3)} s${a.faceDuration > 0 ? `, face ${a.faceDuration.toFixed(3)} s` : ''}; ` +
        `runtime size ${a.runtimeBytes} bytes; load ${a.loadMilliseconds.toFixed(3)} ms`
      : `does not load: ${a.failure}`));
    const driven = new Set(a.channels.filter((c) => c.joint).map((c) => c.joint));
    info.appendChild(el('div', `joints driven: ${driven.size} of ${report.joints}`));
    const table = el('table');
    const head = el('tr');
    for (const h of ['#', 'node', 'path', 'joint', 'keys', 'skipped']) head.appendChild(el('th', h));
    table.appendChild(head);
    for (const c of a.channels) {
      const row = el('tr');
      for (const v of [c.channel, c.node, c.path, c.joint || (c.faceChannels.length ? c.faceChannels.join(', ') : ''), c.keys, c.skipped || ''])
        row.appendChild(el('td', String(v)));
      table.appendChild(row);
    }
    info.appendChild(table);
    if (a.unmatchedNodes.length) info.appendChild(el('div', 'nodes matching no joint: ' + a.unmatchedNodes.join(', ')));
  }
}

// The graph, from `check --json`: nodes in evaluation order left to right (the pose releases the
// loader added included), edges from input to user coloured by the value they carry, the output
// marked; then check's report, and sliders for the graph's variables on the chosen actor.
function showGraph(info, answer) {
  info.replaceChildren();
  let graph = null;
  try { graph = JSON.parse(answer.graph); } catch { /* refused: check's message says why */ }
  if (!graph) { info.appendChild(el('pre', answer.output || answer.error || 'no report')); return; }
  const boxes = graph.nodes.map((n) => ({ position: n.position, label: `${n.position} ${n.type}`, output: n.output }))
    .concat(graph.releases.map((r) => ({ position: r.position, label: `${r.position} release ${r.releases}`, output: false })))
    .sort((a, b) => a.position - b.position);
  const at = new Map(boxes.map((b, i) => [b.position, i]));
  const svgNS = 'http://www.w3.org/2000/svg';
  const w = 104, gap = 18, h = 36;
  const svg = document.createElementNS(svgNS, 'svg');
  svg.setAttribute('width', boxes.length * (w + gap) + gap);
  svg.setAttribute('height', 3 * h + 40);
  const colors = { Float: '#7fb7e6', Pose: '#ffd166', Vector: '#8ce99a', Bool: '#f783ac', String: '#ced4da', UInt64: '#b197fc', DataObject: '#adb5bd' };
  const x = (i) => gap + i * (w + gap);
  const y = (i) => 20 + (i % 3) * h;
  for (const edge of graph.edges) {
    const from = at.get(edge.from), to = at.get(edge.to);
    if (from === undefined || to === undefined) continue;
    const line = document.createElementNS(svgNS, 'path');
    line.setAttribute('d', `M${x(from) + w} ${y(from) + 12} C${x(from) + w + 30} ${y(from) + 12}, ${x(to) - 30} ${y(to) + 12}, ${x(to)} ${y(to) + 12}`);
    line.setAttribute('stroke', colors[edge.type] || '#888');
    line.setAttribute('fill', 'none');
    const title = document.createElementNS(svgNS, 'title');
    title.textContent = `${edge.type} into "${edge.slot}"`;
    line.appendChild(title);
    svg.appendChild(line);
  }
  boxes.forEach((box, i) => {
    const r = document.createElementNS(svgNS, 'rect');
    r.setAttribute('x', x(i)); r.setAttribute('y', y(i));
    r.setAttribute('width', w); r.setAttribute('height', 26); r.setAttribute('rx', 4);
    r.setAttribute('fill', '#222a34');
    r.setAttribute('stroke', box.output ? '#ffd166' : '#5b6675');
    r.setAttribute('stroke-width', box.output ? 3 : 1);
    svg.appendChild(r);
    const t = document.createElementNS(svgNS, 'text');
    t.setAttribute('x', x(i) + 6); t.setAttribute('y', y(i) + 17);
    t.textContent = box.label + (box.output ? ' (output)' : '');
    svg.appendChild(t);
  });
  const scroll = el('div');
  scroll.style.overflowX = 'auto';
  scroll.appendChild(svg);
  info.appendChild(scroll);
  info.appendChild(el('pre', answer.output));
  const variables = graph.nodes.filter((n) => n.type === 'var' && typeof n.values.name === 'string');
  if (variables.length) {
    info.appendChild(el('h3', 'Variables on the selected actor'));
    for (const node of variables) {
      const name = node.values.name;
      const initial = typeof node.values.defVal === 'number' ? node.values.defVal : 0;
      const row = el('div');
      row.className = 'slider';
      const r = el('input');
      r.type = 'range';
      r.min = Math.min(-1, initial - 1); r.max = Math.max(1, initial + 1); r.step = 0.01; r.value = initial;
      r.dataset.variable = name;
      const out = el('output', Number(initial).toFixed(3));
      r.oninput = () => { out.textContent = Number(r.value).toFixed(3); };
      r.onchange = async () => {
        try {
          const back = await api('/api/variable', { actor: studio.selected, name, value: Number(r.value) });
          out.textContent = Number(back.value).toFixed(3);
          studio.lastVariable = back;
          showPanel(back.panel);
        } catch (err) { note(err); }
      };
      row.append(el('span', name), r, out);
      info.appendChild(row);
    }
  }
}

// ---------------------------------------------------------------- timeline
const timelines = new Map();  // actor id -> { canvas, samples: [{t, ratio, phase, event}] }
function addTimeline(samples) {
  const now = performance.now() / 1000;
  for (const s of samples) {
    let line = timelines.get(s.id);
    if (!line) {
      const name = el('div', s.name);
      name.className = 'tl-name';
      const c = el('canvas');
      $('timelines').append(name, c);
      line = { canvas: c, name, samples: [] };
      timelines.set(s.id, line);
    }
    line.name.textContent = `${s.name}: ${s.state}`;
    line.samples.push({ t: now, ratio: s.ratio, phase: s.phase, event: s.event });
    while (line.samples.length && now - line.samples[0].t > 20) line.samples.shift();
  }
  for (const line of timelines.values()) drawTimeline(line, now);
}
function drawTimeline(line, now) {
  const c = line.canvas;
  c.width = c.clientWidth; c.height = c.clientHeight;
  const g = c.getContext('2d');
  g.fillStyle = '#0f1216'; g.fillRect(0, 0, c.width, c.height);
  const px = (t) => c.width - (now - t) / 20 * c.width;
  g.strokeStyle = '#7fb7e6';
  g.beginPath();
  let pen = false;
  for (const s of line.samples) {
    if (s.ratio === null) { pen = false; continue; }
    const yy = c.height - 2 - s.ratio * (c.height - 4);
    if (pen) g.lineTo(px(s.t), yy); else g.moveTo(px(s.t), yy);
    pen = true;
  }
  g.stroke();
  for (const s of line.samples) {
    if (!s.event) continue;
    g.fillStyle = s.event.startsWith('phase') ? '#8ce99a' : '#ffd166';
    g.fillRect(px(s.t) - 1, 0, 2, c.height);
    g.fillText(s.event, px(s.t) + 3, 10);
  }
}

// ---------------------------------------------------------------- start
async function start() {
  try {
    const state = await api('/api/state');
    showActors(state.actors);
    showPanel(state.panel);
    addConsole(state.console);
    await showFiles();
  } catch (err) { note(err); }
  const events = new EventSource(`/api/events?token=${encodeURIComponent(token)}`);
  events.addEventListener('open', () => { $('status').textContent = 'live'; });
  events.addEventListener('error', () => { $('status').textContent = 'reconnecting…'; });
  events.addEventListener('frame', (e) => showFrame(JSON.parse(e.data)));
  events.addEventListener('console', (e) => addConsole(JSON.parse(e.data)));
  events.addEventListener('panel', (e) => { if (!panelBusy) showPanel(JSON.parse(e.data)); });
  events.addEventListener('actors', (e) => showActors(JSON.parse(e.data)));
  events.addEventListener('timeline', (e) => addTimeline(JSON.parse(e.data)));
}
start();
