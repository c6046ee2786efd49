import "../styles/page.css";
import { start } from "./start/start";
import "./high/high";

start();
