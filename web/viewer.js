// SPDX-License-Identifier: MIT
'use strict';
// The Ku viewer: reads the files a person opens or drops, decodes each one
// with the ku library (compiled to WebAssembly, in ku.js and ku.wasm) and
// shows it on a canvas beside the facts of its header. A file is read in
// pieces and its rows are painted as the decoder finishes them.
(() => {
  // The order of the numbers web_read_header writes.
  const FACTS = ['width', 'height', 'colours', 'aspect_x', 'aspect_y', 'origin_x', 'origin_y',
                 'has_palette', 'comment_offset', 'comment_size', 'repeat_x', 'repeat_y', 'has_position'];
  const KU_NO_OFFSET = 0xffffffff;  // (size_t)-1 in 32-bit WebAssembly
  const KU_ERROR_TEXT_SIZE = 256;
  const KU_ERROR_HEADER_TRUNCATED = -3;
  const KU_ERROR_NO_MEMORY = -10;
  // A larger file is read in pieces of at least this much, and the rows
  // done are painted between pieces, so that a large picture shows as it
  // comes. The header is looked for in pieces of this much too.
  const PIECE_SIZE = 64 * 1024;
  const MAX_PIECE_SIZE = 8 * 1024 * 1024;
  // A file up to this size is read whole and decoded in one call, which
  // takes less time than in pieces and shows the picture at once.
  const WHOLE_SIZE = 512 * 1024;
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

  // The next bytes of the file from `at` on, at most `size`.
  async function readPiece(file, at, size) {
    return new Uint8Array(await file.slice(at, at + size).arrayBuffer());
  }

  function joined(first, second) {
    const both = new Uint8Array(first.length + second.length);
    both.set(first);
    both.set(second, first.length);
    return both;
  }

  // Lets the browser paint and take input before the next piece.
  function pause() {
    return new Promise((resolve) => setTimeout(resolve, 0));
  }

  // Reads the file until its header is whole. Returns {head, facts} with
  // the bytes read, or {head, facts: null, reason} when the header is not a
  // Ku header. A comment may make the header long: each read takes as
  // much again as the bytes so far, so that the work stays linear.
  async function readHeader(module, file) {
    let head = new Uint8Array(0);
    const factsAt = module._malloc(FACTS.length * 4);
    const offsetAt = module._malloc(4);
    let data = 0;
    try {
      if (!factsAt || !offsetAt) {
        return {head, facts: null, reason: libraryReason(module, KU_ERROR_NO_MEMORY)};
      }
      for (;;) {
        const piece = await readPiece(file, head.length, Math.max(PIECE_SIZE, head.length));
        head = joined(head, piece);
        module._free(data);
        data = module._malloc(Math.max(1, head.length));
        if (!data) {
          return {head, facts: null, reason: libraryReason(module, KU_ERROR_NO_MEMORY)};
        }
        module.HEAPU8.set(head, data);
        const code = module._web_read_header(data, head.length, factsAt, offsetAt);
        if (code === 0) {
          const facts = {};
          FACTS.forEach((name, i) => { facts[name] = module.HEAPU32[(factsAt >> 2) + i]; });
          return {head, facts};
        }
        if (code !== KU_ERROR_HEADER_TRUNCATED || piece.length === 0) {
          return {head, facts: null,
                  reason: libraryReason(module, code, module.HEAPU32[offsetAt >> 2], head.length)};
        }
      }
    } finally {
      module._free(data);
      module._free(offsetAt);
      module._free(factsAt);
    }
  }

  // Why a picture with these facts is not shown, or null when it can be.
  function refusal(facts, room) {
    const aspect = pixelAspect(facts);
    const pixels = facts.width * facts.height;
    if (pixels > MAX_PIXELS || facts.width * aspect.x > MAX_SIDE || facts.height * aspect.y > MAX_SIDE) {
      return `The picture is too large to show here: this page shows up to ` +
             `${MAX_SIDE} pixels a side and ${MAX_PIXELS.toLocaleString('en')} in all.`;
    }
    if (pixels > room) {
      return `Not shown: the pictures open take ${(TOTAL_PIXELS - room).toLocaleString('en')} ` +
             `of the ${TOTAL_PIXELS.toLocaleString('en')} pixels this page shows at once, and this ` +
             `one needs ${pixels.toLocaleString('en')}. Close some pictures to open it.`;
    }
    return null;
  }

  // RGBA rows in the module's memory as the canvas takes them, without a
  // copy; made afresh for each paint, since the memory may have grown since.
  function rowsAt(module, at, width, rows) {
    return new ImageData(new Uint8ClampedArray(module.HEAPU8.buffer, at, width * rows * 4), width, rows);
  }

  // Decodes the whole file, its bytes in hand, in one call and paints it.
  // Returns {decoding, javascript} as decodeInto does, or null when it could
  // not, for decodeInto to decode it in pieces (for the rows before a fault,
  // and the reason).
  function decodeWhole(module, bytes, facts, context) {
    const {width, height} = facts;
    const rgbaSize = width * height * 4;
    const rgbaAt = module._malloc(rgbaSize);
    const dataAt = module._malloc(Math.max(1, bytes.length));
    const offsetAt = module._malloc(4);
    try {
      if (!rgbaAt || !dataAt || !offsetAt) {
        return null;
      }
      let start = performance.now();
      module.HEAPU8.set(bytes, dataAt);
      let javascript = performance.now() - start;
      start = performance.now();
      const code = module._web_decode_rgba(dataAt, bytes.length, rgbaAt, rgbaSize, offsetAt);
      const decoding = performance.now() - start;
      if (code !== 0) {
        return null;
      }
      start = performance.now();
      context.putImageData(rowsAt(module, rgbaAt, width, height), 0, 0);
      javascript += performance.now() - start;
      return {decoding, javascript};
    } finally {
      module._free(offsetAt);
      module._free(dataAt);
      module._free(rgbaAt);
    }
  }

  // Decodes the file, the header bytes `head` first: a small one whole, a
  // larger one a piece at a time, painting the rows done on the canvas
  // after each piece. Returns {decoding, javascript} for a whole picture
  // (the milliseconds spent in the library, and around it: the bytes into
  // its memory, its rows onto the canvas), or {reason}; the rows decoded
  // before a fault stay painted.
  async function decodeInto(module, file, head, facts, canvas) {
    // The browser makes a canvas's pixels at its first drawing, which takes
    // as long as decoding a small picture; clearing one pixel has it done
    // before the decode.
    const context = canvas.getContext('2d');
    const start = performance.now();
    context.clearRect(0, 0, 1, 1);
    const preparing = performance.now() - start;
    const outcome = await decodeParts(module, file, head, facts, context);
    return {...outcome, preparing};
  }

  async function decodeParts(module, file, head, facts, context) {
    if (file.size <= WHOLE_SIZE) {
      if (head.length < file.size) {
        head = joined(head, await readPiece(file, head.length, file.size - head.length));
      }
      const whole = decodeWhole(module, head, facts, context);
      if (whole) {
        return whole;
      }
    }
    const {width, height} = facts;
    const rowBytes = width * 4;
    const rgbaSize = width * height * 4;
    const rgbaAt = module._malloc(rgbaSize);
    const offsetAt = module._malloc(4);
    const decoder = rgbaAt && offsetAt ? module._web_decoder_new(rgbaAt, rgbaSize) : 0;
    let pieceAt = 0;
    let pieceRoom = 0;
    try {
      if (!decoder) {
        return {reason: libraryReason(module, KU_ERROR_NO_MEMORY)};
      }
      let painted = 0;
      let decoding = 0;
      let javascript = 0;
      const paint = () => {
        const start = performance.now();
        const rows = module._web_decoder_rows(decoder);
        if (rows > painted) {
          context.putImageData(rowsAt(module, rgbaAt + painted * rowBytes, width, rows - painted), 0, painted);
          painted = rows;
        }
        javascript += performance.now() - start;
      };
      const feed = (bytes) => {
        if (bytes.length > pieceRoom) {
          module._free(pieceAt);
          pieceRoom = bytes.length;
          pieceAt = module._malloc(pieceRoom);
          if (!pieceAt) {
            pieceRoom = 0;
            module.HEAPU32[offsetAt >> 2] = KU_NO_OFFSET;
            return KU_ERROR_NO_MEMORY;
          }
        }
        let start = performance.now();
        module.HEAPU8.set(bytes, pieceAt);
        javascript += performance.now() - start;
        start = performance.now();
        const code = module._web_decoder_feed(decoder, pieceAt, bytes.length, offsetAt);
        decoding += performance.now() - start;
        paint();
        return code;
      };
      let read = head.length;
      let code = feed(head);
      while (code === 0 && painted < height) {
        await pause();
        // The library decodes again from the start each time its data has
        // doubled: a piece as long as the data so far brings the next rows
        // at once, with one pause before each decode rather than many. The
        // largest piece bounds the memory a long file takes while read.
        const piece = await readPiece(file, read, Math.min(MAX_PIECE_SIZE, Math.max(PIECE_SIZE, read)));
        if (piece.length === 0) {
          break;
        }
        read += piece.length;
        code = feed(piece);
      }
      if (code === 0) {
        const start = performance.now();
        code = module._web_decoder_finish(decoder, offsetAt);
        decoding += performance.now() - start;
        paint();
      }
      if (code !== 0) {
        return {reason: libraryReason(module, code, module.HEAPU32[offsetAt >> 2], read)};
      }
      return {decoding, javascript};
    } finally {
      module._web_decoder_free(decoder);
      module._free(pieceAt);
      module._free(offsetAt);
      module._free(rgbaAt);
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

  function factRows(bytes, facts) {
    const rows = [
      // The words of kuconv --info, so that both say the same of a file.
      ['size', 'Size', `${facts.width} x ${facts.height}`],
      ['colours', 'Colours', `${facts.colours} colours, ${facts.has_palette ? 'palette' : 'no palette'}`],
      ['aspect', 'Aspect', aspectText(facts)],
      ['origin', 'Origin', `${facts.origin_x},${facts.origin_y}`],
      ['comment', 'Comment', commentText(bytes, facts) || 'no comment'],
    ];
    return rows;
  }

  // A card for the file: with its facts when result.facts is given, and a
  // blank canvas of the picture's size for the decode to paint when
  // result.picture is true, else result.reason. A card with a canvas is
  // settled when its decode ends.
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
      for (const [key, label, value] of factRows(bytes, result.facts)) {
        addFact(list, key, label, value);
      }
    }

    const entry = {card, view: pictureView, canvas, width: 0, height: 0, aspectX: 1, aspectY: 1, failed: false};
    if (result.picture) {
      const {width, height} = result.facts;
      const aspect = pixelAspect(result.facts);
      canvas.width = width;
      canvas.height = height;
      // Saved only once it is whole.
      save.hidden = true;
      canvas.setAttribute('aria-label', `${name}: ${width} × ${height} pixels, ${result.facts.colours} colours`);
      pictureView.setAttribute('aria-label', `${name}, scroll with the arrow keys`);
      Object.assign(entry, {width, height, aspectX: aspect.x, aspectY: aspect.y});
      save.addEventListener('click', () => savePng(canvas, fileName, name));
    } else {
      card.classList.add('damaged');
      pictureView.hidden = true;
      save.hidden = true;
      showReason(entry, result.reason);
    }
    close.addEventListener('click', () => closeCard(entry));

    page.pictures.append(card);
    shown.push(entry);
    layout(entry);
    updateEmpty();
    return entry;
  }

  function addFact(list, key, label, value) {
    const term = document.createElement('dt');
    const detail = document.createElement('dd');
    term.textContent = label;
    detail.textContent = value;
    detail.dataset.fact = key;
    list.append(term, detail);
  }

  function showReason(entry, text) {
    const reason = entry.card.querySelector('.reason');
    reason.hidden = false;
    reason.textContent = text;
    entry.failed = true;
  }

  // The end of a card's decode: the whole picture, which may now be saved,
  // or the reason it stopped, below the rows it got to.
  function settle(entry, outcome) {
    if (outcome.reason !== undefined) {
      entry.card.classList.add('damaged');
      showReason(entry, outcome.reason);
      return;
    }
    // The time from the file's bytes to the pixels on the canvas; the card
    // keeps both parts of it for a look from outside.
    const milliseconds = outcome.decoding + outcome.javascript;
    addFact(entry.card.querySelector('.facts'), 'decode', 'Decoded in', `${milliseconds.toFixed(2)} ms`);
    entry.card.dataset.decoding = outcome.decoding.toFixed(4);
    entry.card.dataset.javascript = outcome.javascript.toFixed(4);
    entry.card.dataset.preparing = outcome.preparing.toFixed(4);
    entry.card.querySelector('.save').hidden = false;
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
    if (!module) {
      return addCard(file.name, null, {facts: null, reason: 'The decoder could not be loaded.'});
    }
    let header;
    try {
      header = await readHeader(module, file);
    } catch (error) {
      return addCard(file.name, null, {facts: null, reason: `The file could not be read: ${error.message}`});
    }
    const {head, facts} = header;
    if (!facts) {
      return addCard(file.name, head, header);
    }
    const reason = refusal(facts, TOTAL_PIXELS - shownPixels());
    if (reason) {
      return addCard(file.name, head, {facts, reason});
    }
    const entry = addCard(file.name, head, {facts, picture: true});
    let outcome;
    try {
      outcome = await decodeInto(module, file, head, facts, entry.canvas);
    } catch (error) {
      outcome = {reason: `The file could not be read: ${error.message}`};
    }
    settle(entry, outcome);
    return entry;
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
    const failed = added.filter((entry) => entry.failed).length;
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
