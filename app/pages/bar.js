"use strict";
// The control bar: its one button ends phone control.
document.getElementById("stop").addEventListener("click", () => {
  window.pelko.invoke("stop_phones");
});
