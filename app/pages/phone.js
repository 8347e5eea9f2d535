"use strict";
// Stand-in until the pairing page is written: names the web application's host.
document.getElementById("text").textContent = "Open @PELKO_HOST@/remote on your phone to connect.";
