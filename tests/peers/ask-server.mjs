// An MCP server on the SDK's Server class whose one tool, "ask", sends the client a "ping" and a
// "sampling/createMessage" request and answers what came back, one text piece each.
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { CallToolRequestSchema, CreateMessageResultSchema, ListToolsRequestSchema } from '@modelcontextprotocol/sdk/types.js';

const server = new Server({ name: 'ask', version: '1.0.0' }, { capabilities: { tools: {} } });
server.setRequestHandler(ListToolsRequestSchema, async () => ({
  tools: [{ name: 'ask', description: 'asks the client', inputSchema: { type: 'object', properties: {} } }],
}));
server.setRequestHandler(CallToolRequestSchema, async () => {
  const out = [];
  try {
    out.push(`ping: ${JSON.stringify(await server.ping())}`);
  } catch (e) {
    out.push(`ping failed: ${e.message}`);
  }
  try {
    await server.request({ method: 'sampling/createMessage', params: { messages: [], maxTokens: 1 } }, CreateMessageResultSchema);
    out.push('sampling: answered');
  } catch (e) {
    out.push(`sampling: ${e.code} ${e.message}`);
  }
  return { content: out.map((text) => ({ type: 'text', text })) };
});
await server.connect(new StdioServerTransport());
