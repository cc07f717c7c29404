// llama-server's chat page in a real browser (Debian's Chromium, headless,
// through playwright-core, which never downloads a browser of its own):
// the page loads, a message typed into it gets an answer streamed to the
// page, and a screenshot of the conversation is kept.
//
//   node chat_page.mjs URL OUT_DIR
//
// CHROMIUM names the browser (default /usr/bin/chromium). Exits non-zero
// with a message when a step fails (a screenshot of that moment is kept).
import { chromium } from 'playwright-core';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const [url, outDir] = process.argv.slice(2);
if (!url || !outDir) {
  console.error('usage: node chat_page.mjs URL OUT_DIR');
  process.exit(2);
}
const profile = mkdtempSync(join(tmpdir(), 'chat-page-profile-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  viewport: { width: 1200, height: 800 },
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
         '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const page = context.pages()[0] ?? await context.newPage();
const problems = [];
page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
// Requests that leave the server: the page must need nothing from elsewhere.
const origin = new URL(url).origin;
page.on('request', (r) => {
  const u = r.url();
  if (!u.startsWith(origin) && !u.startsWith('data:') && !u.startsWith('blob:')) {
    problems.push(`request outside the server: ${u}`);
  }
});

const step = async (what, fn) => {
  try {
    return await fn();
  } catch (e) {
    await page.screenshot({ path: join(outDir, 'chat-page-failed.png') }).catch(() => {});
    console.error(`chat page: ${what} failed: ${e.message}`);
    await context.close();
    rmSync(profile, { recursive: true, force: true });
    process.exit(1);
  }
};

await step('loading the page', async () => {
  const resp = await page.goto(url, { waitUntil: 'load', timeout: 30000 });
  if (!resp || resp.status() !== 200) throw new Error(`status ${resp && resp.status()}`);
});
const input = await step('finding the message box', async () => {
  const box = page.locator('textarea, [role="textbox"]').first();
  await box.waitFor({ state: 'visible', timeout: 30000 });
  return box;
});

// The answer: the chat request is a streamed one (server-sent events, in
// several chunks), and its text reaches the page.
const answered = page.waitForResponse((r) => r.url().includes('/chat/completions'), { timeout: 60000 });
await step('typing and sending a message', async () => {
  await input.click();
  await page.keyboard.type('Hello from the test');
  await page.keyboard.press('Enter');
});
const response = await step('waiting for the answer', () => answered);
const body = await step('reading the streamed answer', () => response.text());
const request = JSON.parse(response.request().postData() || '{}');
const chunks = body.split('\n').filter((l) => l.startsWith('data: ') && !l.includes('[DONE]'));
await step('checking the stream', async () => {
  if (response.status() !== 200) throw new Error(`status ${response.status()}`);
  if (request.stream !== true) throw new Error('the page did not ask for a stream');
  if (!(response.headers()['content-type'] || '').includes('text/event-stream')) {
    throw new Error(`content type ${response.headers()['content-type']}`);
  }
  if (chunks.length < 2) throw new Error(`${chunks.length} chunks`);
});
const text = chunks.map((l) => {
  try {
    return JSON.parse(l.slice(6)).choices?.[0]?.delta?.content ?? '';
  } catch {
    return '';
  }
}).join('');
await step('seeing the answer on the page', async () => {
  const message = page.locator('[aria-label="Assistant message with actions"]').last();
  await message.waitFor({ state: 'visible', timeout: 30000 });
  // The page shows the streamed text (its first words; markdown may change spacing).
  const probe = text.trim().split(/\s+/).find((w) => /^[\p{L}\p{N}]{3,}$/u.test(w));
  if (!probe) throw new Error(`no word of three letters or digits in the answer ${JSON.stringify(text)}`);
  await page.waitForFunction(
    ([sel, word]) => [...document.querySelectorAll(sel)].some((e) => e.textContent.includes(word)),
    ['[aria-label="Assistant message with actions"]', probe], { timeout: 30000 });
  if (problems.length > 0) throw new Error(problems.join('; '));
});
const shot = join(outDir, 'chat-page.png');
await page.screenshot({ path: shot });
writeFileSync(join(outDir, 'chat-page-answer.txt'), text);
console.log(`chat page: loaded, answer streamed in ${chunks.length} chunks, screenshot ${shot}`);
await context.close();
rmSync(profile, { recursive: true, force: true });
