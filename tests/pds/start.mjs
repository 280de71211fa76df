// Starts the identity directory (in memory) and the reference data server
// on 127.0.0.1 with a fresh data folder, then prints one JSON line:
//   {"pds":"http://localhost:<port>","plc":"http://localhost:<port>",
//    "jwtSecret":"...","adminPassword":"..."}
// and serves until its standard input closes. Run with the Node.js of the
// install (tests/pds/install.sh) and --require loopback.cjs.
//   node --require loopback.cjs start.mjs <install folder> <data folder>
import { createRequire } from 'node:module'
import net from 'node:net'
import path from 'node:path'
import { pathToFileURL } from 'node:url'
import crypto from 'node:crypto'
import fs from 'node:fs'

const [installDir, dataDir] = process.argv.slice(2)
if (!installDir || !dataDir) {
  console.error('usage: start.mjs <install folder> <data folder>')
  process.exit(2)
}
const require = createRequire(path.join(installDir, 'server', 'package.json'))
const load = async (name) => import(pathToFileURL(require.resolve(name)).href)

const freePort = () =>
  new Promise((resolve, reject) => {
    const s = net.createServer()
    s.once('error', reject)
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address()
      s.close(() => resolve(port))
    })
  })

const plcLib = await load('@did-plc/server')
const PlcServer = plcLib.PlcServer ?? plcLib.default?.PlcServer ?? plcLib.default
const PlcDatabase = plcLib.Database ?? plcLib.default?.Database
const pdsLib = await load('@atproto/pds')

const plcPort = await freePort()
const plc = PlcServer.create({ db: PlcDatabase.mock(), port: plcPort })
await plc.start()

fs.mkdirSync(dataDir, { recursive: true })
const pdsPort = Number(process.env.TOLVANE_PDS_PORT || 0) || (await freePort())
const jwtSecret = crypto.randomBytes(16).toString('hex')
const adminPassword = crypto.randomBytes(8).toString('hex')
const env = {
  port: pdsPort,
  hostname: 'localhost',
  dataDirectory: dataDir,
  blobstoreDiskLocation: path.join(dataDir, 'blobs'),
  didPlcUrl: `http://localhost:${plcPort}`,
  jwtSecret,
  adminPassword,
  plcRotationKeyK256PrivateKeyHex: crypto.randomBytes(32).toString('hex'),
  inviteRequired: false,
  devMode: true,
  serviceHandleDomains: ['.test'],
  crawlers: [],
  rateLimitsEnabled: false,
  bskyAppViewUrl: undefined,
  modServiceUrl: undefined,
  reportServiceUrl: undefined,
}
const pds = await pdsLib.PDS.create(pdsLib.envToCfg(env), pdsLib.envToSecrets(env))
await pds.start()

process.stdout.write(
  JSON.stringify({ pds: `http://localhost:${pdsPort}`, plc: `http://localhost:${plcPort}`, jwtSecret, adminPassword }) +
    '\n',
)

const stop = async () => {
  try {
    await pds.destroy()
    await plc.destroy()
  } finally {
    process.exit(0)
  }
}
process.stdin.on('end', stop)
process.stdin.on('close', stop)
process.stdin.resume()
process.on('SIGTERM', stop)
