"use strict";
// Stand-in until the control bar's script is written.
document.getElementById("stop").disabled = true;
