import { render } from "preact";
import { App } from "./App";
import "./styles.css";

// Apply the remembered theme before the first paint of the app.
try {
  if (localStorage.getItem("frim_studio_theme") === "dark") document.documentElement.classList.add("dark");
} catch {
  /* no storage: light theme */
}

render(<App />, document.getElementById("root")!);
