'use strict';
// The Ku viewer: reads the files a person opens or drops, decodes each one
// with the ku library (compiled to WebAssembly, in ku.js and ku.wasm) and
// shows it on a canvas beside the facts of its header.
(() => {
  // The order of the numbers web_read_header writes.
  const FACTS = ['width', 'height', 'colours', 'aspect_x', 'aspect_y', 'origin_x', 'origin_y',
                 'has_palette', 'comment_offset', 'comment_size', 'repeat_x', 'repeat_y', 'has_position'];
  const KU_NO_OFFSET = 0xffffffff;  // (size_t)-1 in 32-bit WebAssembly
  const KU_ERROR_TEXT_SIZE = 256;
  const KU_ERROR_NO_MEMORY = -10;
  // A canvas larger than this stays blank in the browser; the decode needs
  // five bytes of module memory for every pixel.
  const MAX_SIDE = 32767;
  const MAX_PIXELS = 64 * 1024 * 1024;
  // All the pictures shown at once: each takes four bytes a pixel in its
  // canvas, so this bounds the page's memory, whatever files are opened.
  const TOTAL_PIXELS = 96 * 1024 * 1024;
  // The most of a comment shown; the rest is counted. Laying out a long text
  // that has no place to break takes the browser far longer than linear time.
  const COMMENT_SHOWN = 2000;
  const MIN_SCALE = 1;
  const MAX_SCALE = 8;
  // A 4:3 monitor shows the 400 lines of the screen over the height of 480.
  const MONITOR_STRETCH = 480 / 400;
  const SCROLL_STEP = 40;  // CSS pixels for one arrow key

  const page = {
    open: document.getElementById('open'),
    files: document.getElementById('files'),
    smaller: document.getElementById('smaller'),
    larger: document.getElementById('larger'),
    scale: document.getElementById('scale'),
    monitor: document.getElementById('monitor'),
    closeAll: document.getElementById('close-all'),
    status: document.getElementById('status'),
    pictures: document.getElementById('pictures'),
    empty: document.getElementById('empty'),
    card: document.getElementById('card'),
  };

  // The scale counts device pixels for each picture pixel, so that every
  // picture pixel covers the same whole number of screen pixels.
  const view = {
    scale: clamp(Math.round(window.devicePixelRatio || 1), MIN_SCALE, MAX_SCALE),
    monitor: false,
  };
  const shown = [];  // {card, view, canvas, width, height, aspectX, aspectY}
  let queue = Promise.resolve();

  const ku = loadLibrary();

  function clamp(value, low, high) {
    return Math.min(high, Math.max(low, value));
  }

  function loadLibrary() {
    if (typeof createKuModule !== 'function') {
      return Promise.reject(new Error('ku.js is missing'));
    }
    // Wrapped so that a throw at the start is a rejection too.
    return new Promise((resolve, reject) => {
      try {
        createKuModule().then(resolve, reject);
      } catch (error) {
        reject(error);
      }
    });
  }

  // The library's sentence for code, with where in the file's size bytes
  // the fault was found when offset is not KU_NO_OFFSET.
  function libraryReason(module, code, offset = KU_NO_OFFSET, size = 0) {
    const text = module._malloc(KU_ERROR_TEXT_SIZE);
    if (!text) {
      return module.UTF8ToString(module._ku_strerror(code));
    }
    try {
      module._ku_error_text(code, offset, size, text, KU_ERROR_TEXT_SIZE);
      return module.UTF8ToString(text);
    } finally {
      module._free(text);
    }
  }

  // Decodes one file's bytes. Returns {facts, rgba, milliseconds} for a
  // picture, or {facts, reason} (facts may be null) when it cannot be shown.
  function decode(module, bytes, room) {
    const data = module._malloc(Math.max(1, bytes.length));
    const factsAt = module._malloc(FACTS.length * 4);
    const offsetAt = module._malloc(4);
    let rgbaAt = 0;
    try {
      if (!data || !factsAt || !offsetAt) {
        return {facts: null, reason: libraryReason(module, KU_ERROR_NO_MEMORY)};
      }
      const offset = () => module.HEAPU32[offsetAt >> 2];
      module.HEAPU8.set(bytes, data);
      const headerCode = module._web_read_header(data, bytes.length, factsAt, offsetAt);
      if (headerCode !== 0) {
        return {facts: null, reason: libraryReason(module, headerCode, offset(), bytes.length)};
      }
      const facts = {};
      FACTS.forEach((name, i) => { facts[name] = module.HEAPU32[(factsAt >> 2) + i]; });
      const aspect = pixelAspect(facts);
      const pixels = facts.width * facts.height;
      if (pixels > MAX_PIXELS || facts.width * aspect.x > MAX_SIDE || facts.height * aspect.y > MAX_SIDE) {
        return {facts, reason: `The picture is too large to show here: this page shows up to ` +
                               `${MAX_SIDE} pixels a side and ${MAX_PIXELS.toLocaleString('en')} in all.`};
      }
      if (pixels > room) {
        return {facts, reason: `Not shown: the pictures open take ${(TOTAL_PIXELS - room).toLocaleString('en')} ` +
                               `of the ${TOTAL_PIXELS.toLocaleString('en')} pixels this page shows at once, and this ` +
                               `one needs ${pixels.toLocaleString('en')}. Close some pictures to open it.`};
      }
      rgbaAt = module._malloc(pixels * 4);
      if (!rgbaAt) {
        return {facts, reason: libraryReason(module, KU_ERROR_NO_MEMORY)};
      }
      const start = performance.now();
      const code = module._web_decode_rgba(data, bytes.length, rgbaAt, pixels * 4, offsetAt);
      const milliseconds = performance.now() - start;
      if (code !== 0) {
        return {facts, reason: libraryReason(module, code, offset(), bytes.length)};
      }
      const rgba = new Uint8ClampedArray(module.HEAPU8.buffer, rgbaAt, pixels * 4).slice();
      return {facts, rgba, milliseconds};
    } finally {
      module._free(rgbaAt);
      module._free(offsetAt);
      module._free(factsAt);
      module._free(data);
    }
  }

  // How many screen pixels each pixel covers across and down: the shown
  // shape the library gives for the aspect bytes.
  function pixelAspect(facts) {
    return {x: facts.repeat_x, y: facts.repeat_y};
  }

  function aspectText(facts) {
    const aspect = pixelAspect(facts);
    const stored = `${facts.aspect_x}:${facts.aspect_y}`;
    if (aspect.x === aspect.y) {
      return `${stored}, square pixels`;
    }
    return aspect.y > aspect.x ? `${stored}, pixels twice as high as wide`
                               : `${stored}, pixels twice as wide as high`;
  }

  // Text from a file or its name with control characters shown as visible
  // symbols (C0 and DEL as their control pictures, C1 as the replacement
  // character), so that nothing from outside can arrange the text around it.
  function visible(text) {
    return text.replace(/[\u0000-\u001f\u007f-\u009f]/g, (c) => {
      const code = c.charCodeAt(0);
      return String.fromCharCode(code < 0x20 ? 0x2400 + code : code === 0x7f ? 0x2421 : 0xfffd);
    });
  }

  // The comment, decoded from Shift-JIS.
  function commentText(bytes, facts) {
    if (facts.comment_size === 0) {
      return '';
    }
    const comment = bytes.subarray(facts.comment_offset, facts.comment_offset + facts.comment_size);
    const text = new TextDecoder('shift_jis').decode(comment);
    if (text.length <= COMMENT_SHOWN) {
      return visible(text);
    }
    const rest = text.length - COMMENT_SHOWN;
    return `${visible(text.slice(0, COMMENT_SHOWN))}… (${rest.toLocaleString('en')} more characters)`;
  }

  function factRows(bytes, facts, milliseconds) {
    const rows = [
      // The words of kuconv --info, so that both say the same of a file.
      ['size', 'Size', `${facts.width} x ${facts.height}`],
      ['colours', 'Colours', `${facts.colours} colours, ${facts.has_palette ? 'palette' : 'no palette'}`],
      ['aspect', 'Aspect', aspectText(facts)],
      ['origin', 'Origin', `${facts.origin_x},${facts.origin_y}`],
      ['comment', 'Comment', commentText(bytes, facts) || 'no comment'],
    ];
    if (milliseconds !== undefined) {
      rows.push(['decode', 'Decoded in', `${milliseconds.toFixed(2)} ms`]);
    }
    return rows;
  }

  function addCard(fileName, bytes, result) {
    const name = visible(fileName);
    const card = page.card.content.firstElementChild.cloneNode(true);
    const heading = card.querySelector('.name');
    const pictureView = card.querySelector('.view');
    const canvas = card.querySelector('canvas');
    const reason = card.querySelector('.reason');
    const save = card.querySelector('.save');
    const close = card.querySelector('.close');
    heading.textContent = name;
    save.setAttribute('aria-label', `Save ${name} as PNG`);
    close.setAttribute('aria-label', `Close ${name}`);

    if (result.facts) {
      const list = card.querySelector('.facts');
      for (const [key, label, value] of factRows(bytes, result.facts, result.milliseconds)) {
        const term = document.createElement('dt');
        const detail = document.createElement('dd');
        term.textContent = label;
        detail.textContent = value;
        detail.dataset.fact = key;
        list.append(term, detail);
      }
    }

    const entry = {card, view: pictureView, canvas, width: 0, height: 0, aspectX: 1, aspectY: 1};
    if (result.rgba) {
      const {width, height} = result.facts;
      const aspect = pixelAspect(result.facts);
      canvas.width = width;
      canvas.height = height;
      canvas.getContext('2d').putImageData(new ImageData(result.rgba, width, height), 0, 0);
      canvas.setAttribute('aria-label', `${name}: ${width} × ${height} pixels, ${result.facts.colours} colours`);
      pictureView.setAttribute('aria-label', `${name}, scroll with the arrow keys`);
      Object.assign(entry, {width, height, aspectX: aspect.x, aspectY: aspect.y});
      save.addEventListener('click', () => savePng(canvas, fileName, name));
    } else {
      card.classList.add('damaged');
      pictureView.hidden = true;
      save.hidden = true;
      reason.hidden = false;
      reason.textContent = result.reason;
    }
    close.addEventListener('click', () => closeCard(entry));

    page.pictures.append(card);
    shown.push(entry);
    layout(entry);
    updateEmpty();
    return entry;
  }

  function layout(entry) {
    if (!entry.width) {
      return;
    }
    const ratio = window.devicePixelRatio || 1;
    const stretch = view.monitor ? MONITOR_STRETCH : 1;
    const pictureView = entry.view;
    // Keep the middle of what is in view where it was.
    const middleX = (pictureView.scrollLeft + pictureView.clientWidth / 2) / Math.max(1, pictureView.scrollWidth);
    const middleY = (pictureView.scrollTop + pictureView.clientHeight / 2) / Math.max(1, pictureView.scrollHeight);
    entry.canvas.style.width = `${entry.width * entry.aspectX * view.scale / ratio}px`;
    entry.canvas.style.height = `${entry.height * entry.aspectY * view.scale * stretch / ratio}px`;
    pictureView.scrollLeft = middleX * pictureView.scrollWidth - pictureView.clientWidth / 2;
    pictureView.scrollTop = middleY * pictureView.scrollHeight - pictureView.clientHeight / 2;
  }

  function layoutAll() {
    page.scale.textContent = `${view.scale}×`;
    shown.forEach(layout);
  }

  function changeScale(step) {
    view.scale = clamp(view.scale + step, MIN_SCALE, MAX_SCALE);
    layoutAll();
  }

  function shownPixels() {
    return shown.reduce((sum, entry) => sum + entry.width * entry.height, 0);
  }

  function updateEmpty() {
    page.empty.hidden = shown.length > 0;
    page.closeAll.disabled = shown.length === 0;
  }

  function closeCard(entry) {
    const index = shown.indexOf(entry);
    if (index < 0) {
      return;
    }
    shown.splice(index, 1);
    entry.card.remove();
    updateEmpty();
    const next = shown[Math.min(index, shown.length - 1)];
    focusCard(next);
  }

  function focusCard(entry) {
    if (!entry) {
      page.open.focus();
    } else if (!entry.view.hidden) {
      entry.view.focus();
    } else {
      entry.card.querySelector('.close').focus();
    }
  }

  function pngName(name) {
    const stem = name.replace(/\.ku$/i, '');
    return `${stem || 'picture'}.png`;
  }

  function savePng(canvas, fileName, name) {
    canvas.toBlob((blob) => {
      if (!blob) {
        page.status.textContent = `${name} could not be saved as PNG.`;
        return;
      }
      const url = URL.createObjectURL(blob);
      const link = document.createElement('a');
      link.href = url;
      link.download = pngName(fileName);
      document.body.append(link);
      link.click();
      link.remove();
      setTimeout(() => URL.revokeObjectURL(url), 60000);
    }, 'image/png');
  }

  async function openOne(module, file) {
    let bytes;
    try {
      bytes = new Uint8Array(await file.arrayBuffer());
    } catch (error) {
      return addCard(file.name, null, {facts: null, reason: `The file could not be read: ${error.message}`});
    }
    if (!module) {
      return addCard(file.name, bytes, {facts: null, reason: 'The decoder could not be loaded.'});
    }
    return addCard(file.name, bytes, decode(module, bytes, TOTAL_PIXELS - shownPixels()));
  }

  async function openAll(files) {
    if (files.length === 0) {
      return;
    }
    page.pictures.setAttribute('aria-busy', 'true');
    let module = null;
    try {
      module = await ku;
    } catch (error) {
      module = null;
    }
    const added = [];
    for (let i = 0; i < files.length; i++) {
      if (files.length > 1) {
        page.status.textContent = `Opening ${i + 1} of ${files.length}: ${visible(files[i].name)}`;
      }
      try {
        added.push(await openOne(module, files[i]));
      } catch (error) {
        added.push(addCard(files[i].name, null, {facts: null, reason: `The file could not be shown: ${error.message}`}));
      }
    }
    // Every file given is counted, the ones that could not be shown too.
    const failed = added.filter((entry) => !entry.width).length;
    page.status.textContent = `Opened ${added.length} ${added.length === 1 ? 'file' : 'files'}` +
                              (failed ? `; ${failed} could not be shown.` : '.');
    page.pictures.setAttribute('aria-busy', 'false');
    focusCard(added[0]);
  }

  function open(files) {
    const list = Array.from(files);
    queue = queue.then(() => openAll(list)).catch((error) => {
      page.status.textContent = `Opening failed: ${error.message}`;
      page.pictures.setAttribute('aria-busy', 'false');
    });
  }

  function onKey(event) {
    if (event.ctrlKey || event.metaKey || event.altKey) {
      return;
    }
    if (event.key === '+' || event.key === '=') {
      changeScale(1);
      event.preventDefault();
      return;
    }
    if (event.key === '-' || event.key === '_') {
      changeScale(-1);
      event.preventDefault();
      return;
    }
    const steps = {ArrowUp: [0, -1], ArrowDown: [0, 1], ArrowLeft: [-1, 0], ArrowRight: [1, 0]};
    const step = steps[event.key];
    const card = document.activeElement && document.activeElement.closest('.picture');
    if (!step || !card) {
      return;
    }
    const entry = shown.find((e) => e.card === card);
    if (!entry || entry.view.hidden) {
      return;
    }
    entry.view.scrollBy({left: step[0] * SCROLL_STEP, top: step[1] * SCROLL_STEP, behavior: 'instant'});
    event.preventDefault();
  }

  function hasFiles(event) {
    return event.dataTransfer && Array.from(event.dataTransfer.types).includes('Files');
  }

  page.open.addEventListener('click', () => page.files.click());
  page.files.addEventListener('change', () => {
    open(page.files.files);
    page.files.value = '';
  });
  page.smaller.addEventListener('click', () => changeScale(-1));
  page.larger.addEventListener('click', () => changeScale(1));
  page.monitor.addEventListener('change', () => {
    view.monitor = page.monitor.checked;
    layoutAll();
  });
  page.closeAll.addEventListener('click', () => {
    while (shown.length) {
      shown.pop().card.remove();
    }
    updateEmpty();
    page.open.focus();
  });
  document.addEventListener('keydown', onKey);
  document.addEventListener('dragover', (event) => {
    if (hasFiles(event)) {
      event.preventDefault();
      event.dataTransfer.dropEffect = 'copy';
      document.body.classList.add('dropping');
    }
  });
  document.addEventListener('dragleave', (event) => {
    if (!event.relatedTarget) {
      document.body.classList.remove('dropping');
    }
  });
  document.addEventListener('drop', (event) => {
    document.body.classList.remove('dropping');
    if (hasFiles(event)) {
      event.preventDefault();
      open(event.dataTransfer.files);
    }
  });
  window.addEventListener('resize', layoutAll);
  ku.catch((error) => {
    page.status.textContent = `The decoder could not be loaded (${error.message || error}). ` +
                              'Serve this folder with a web server and open it from there.';
  });
  layoutAll();
})();
