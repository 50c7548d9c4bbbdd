// Where the page stands in its own back/forward history: every entry the router
// sees is numbered in history.state, so Back is offered only while an earlier
// entry of this session exists.

let histPos = 0;
let histMax = 0;
let routed = false;

/** True when Back stays inside the page (an earlier entry of this session). */
export function canGoBack() {
  return histPos > 0;
}

export function goBack() {
  if (histPos > 0) history.back();
}

export function goForward() {
  if (histPos < histMax) history.forward();
}

/** Numbers the current entry (a new one gets the next number); says whether it is the first or the last. */
export function notePosition() {
  const st = history.state;
  if (st && Number.isInteger(st.vlIdx)) {
    histPos = st.vlIdx;
  } else {
    histPos = routed ? histPos + 1 : 0;
    histMax = histPos;
    history.replaceState({ ...(st && typeof st === 'object' ? st : {}), vlIdx: histPos }, '');
  }
  routed = true;
  return { atStart: histPos === 0, atEnd: histPos >= histMax };
}
