// The embedded pages in chromium against a stub bridge; one browser for all suites.
import "./lib/harness.mjs";
import "./suites/frame.mjs";
