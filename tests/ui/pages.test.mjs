// The embedded pages in chromium against a stub bridge; one browser for all suites.
import "./lib/harness.mjs";
import "./suites/frame.mjs";
import "./suites/signin.mjs";
import "./suites/status.mjs";
import "./suites/dialogs.mjs";
import "./suites/tips.mjs";
