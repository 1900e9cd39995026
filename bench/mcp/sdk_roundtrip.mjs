// node sdk_roundtrip.mjs WARMUP COUNT NODE_MODULES: the SDK's Client.callTool over its stdio
// transport against a fresh server-everything; prints {"mode":"sdk","p50_us","p99_us","mean_us"}.
import { createRequire } from 'node:module';
import path from 'node:path';

const [warmup, count, modules] = [Number(process.argv[2]), Number(process.argv[3]), process.argv[4]];
const require = createRequire(path.join(modules, 'x.js'));
const { Client } = await import(require.resolve('@modelcontextprotocol/sdk/client/index.js'));
const { StdioClientTransport } = await import(require.resolve('@modelcontextprotocol/sdk/client/stdio.js'));

const transport = new StdioClientTransport({
  command: 'node',
  args: [path.join(modules, '@modelcontextprotocol/server-everything/dist/index.js'), 'stdio'],
  stderr: 'ignore',
});
const client = new Client({ name: 'bench', version: '1.0.0' });
await client.connect(transport);
const call = () => client.callTool({ name: 'echo', arguments: { message: 'hello' } });
for (let i = 0; i < warmup; i++) await call();
const us = [];
for (let i = 0; i < count; i++) {
  const t0 = process.hrtime.bigint();
  await call();
  us.push(Number(process.hrtime.bigint() - t0) / 1000);
}
await client.close();
us.sort((a, b) => a - b);
const at = (q) => us[Math.min(us.length - 1, Math.floor(q * us.length))];
const mean = us.reduce((a, b) => a + b, 0) / us.length;
console.log(JSON.stringify({ mode: 'sdk', p50_us: +at(0.5).toFixed(1), p99_us: +at(0.99).toFixed(1), mean_us: +mean.toFixed(1) }));
