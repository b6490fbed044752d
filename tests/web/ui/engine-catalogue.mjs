// The engine's catalogue of messages as the build made it beside the engine, handed to the page's
// translation the way the page itself takes it from the engine.
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { setEngineCatalogue } from '../../../ui/engine-messages.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const binary = process.env.ZEPHYN_BINARY || path.resolve(here, '../../../build/zephyn');
const file = path.join(path.dirname(binary), 'generated', 'engine-catalogue.js');

export const { ENGINE_CATALOGUE } = await import(pathToFileURL(file).href);
setEngineCatalogue(ENGINE_CATALOGUE);
