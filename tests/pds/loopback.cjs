// Preloaded into the test servers (node --require): nothing they do can
// reach beyond this machine's loopback. Names resolve only when they are
// localhost, end in .localhost, or are listed in TOLVANE_LOOPBACK_NAMES
// (comma-separated), and then to 127.0.0.1; connections to any other
// address are refused; every server listens on 127.0.0.1 only.
// TOLVANE_LOOPBACK_PORTS (comma-separated <port>=<port> pairs) moves
// connections to a loopback port elsewhere: a test serves
// https://tolvane.io/ on an ephemeral port with "443=<its port>", and so
// needs no privilege to bind port 443.
'use strict'
const dns = require('dns')
const net = require('net')

const extra = (process.env.TOLVANE_LOOPBACK_NAMES || '').split(',').map((s) => s.trim().toLowerCase()).filter(Boolean)
const isLoopbackName = (name) => {
  const n = String(name).toLowerCase().replace(/\.$/, '')
  return n === 'localhost' || n.endsWith('.localhost') || extra.includes(n)
}
const movedPorts = new Map(
  (process.env.TOLVANE_LOOPBACK_PORTS || '')
    .split(',')
    .map((pair) => pair.split('=').map((p) => Number(p.trim())))
    .filter(([from, to]) => Number.isInteger(from) && Number.isInteger(to) && from > 0 && to > 0),
)
const isLoopbackIp = (ip) => (net.isIPv4(ip) ? ip.startsWith('127.') : ip === '::1' || ip === '::ffff:127.0.0.1')

const refused = (hostname) =>
  Object.assign(new Error(`getaddrinfo ENOTFOUND ${hostname} (only loopback is reachable in tests)`), {
    code: 'ENOTFOUND',
    errno: -3008,
    syscall: 'getaddrinfo',
    hostname,
  })

const realLookup = dns.lookup
dns.lookup = function lookup(hostname, options, callback) {
  if (typeof options === 'function') {
    callback = options
    options = {}
  }
  if (typeof options === 'number') options = { family: options }
  options = options || {}
  if (net.isIP(hostname)) {
    if (!isLoopbackIp(hostname)) return process.nextTick(callback, refused(hostname))
    return realLookup.call(dns, hostname, options, callback)
  }
  if (!isLoopbackName(hostname)) return process.nextTick(callback, refused(hostname))
  const v6 = options.family === 6
  const address = v6 ? '::1' : '127.0.0.1'
  const family = v6 ? 6 : 4
  if (options.all) return process.nextTick(callback, null, [{ address, family }])
  return process.nextTick(callback, null, address, family)
}
dns.promises.lookup = (hostname, options) =>
  new Promise((resolve, reject) =>
    dns.lookup(hostname, { ...(typeof options === 'object' ? options : { family: options }) }, (err, address, family) =>
      err ? reject(err) : resolve(Array.isArray(address) ? address : { address, family }),
    ),
  )
// The resolver classes talk DNS directly: refuse them outright.
for (const Resolver of [dns.Resolver, dns.promises.Resolver]) {
  for (const method of Object.getOwnPropertyNames(Resolver.prototype)) {
    if (method.startsWith('resolve') || method === 'reverse') {
      Resolver.prototype[method] = function () {
        const err = refused(arguments[0])
        const cb = arguments[arguments.length - 1]
        if (typeof cb === 'function') return process.nextTick(cb, err)
        return Promise.reject(err)
      }
    }
  }
}
for (const name of Object.keys(dns)) {
  if (name.startsWith('resolve') || name === 'reverse') {
    dns[name] = (...args) => process.nextTick(args[args.length - 1], refused(args[0]))
  }
}
for (const name of Object.keys(dns.promises)) {
  if (name.startsWith('resolve') || name === 'reverse') dns.promises[name] = (host) => Promise.reject(refused(host))
}

// Connections to an address literal other than loopback are refused;
// those to a moved loopback port go to its replacement (every name that
// resolves at all resolves to loopback).
const realConnect = net.Socket.prototype.connect
net.Socket.prototype.connect = function connect(...args) {
  const normalized = Array.isArray(args[0])
  const first = normalized ? args[0][0] : args[0]
  const host = first && typeof first === 'object' ? first.host : typeof args[1] === 'string' ? args[1] : undefined
  if (host && net.isIP(host) && !isLoopbackIp(host)) {
    process.nextTick(() => this.destroy(refused(host)))
    return this
  }
  if (first && typeof first === 'object' && first.path === undefined) {
    const moved = movedPorts.get(Number(first.port))
    if (moved) {
      if (normalized) args[0][0] = { ...first, port: moved }
      else args[0] = { ...first, port: moved }
    }
  } else if (typeof first === 'number' || (typeof first === 'string' && /^\d+$/.test(first))) {
    const moved = movedPorts.get(Number(first))
    if (moved) args[0] = moved
  }
  return realConnect.apply(this, args)
}

// Listening: loopback only, whatever the server asked for.
const realListen = net.Server.prototype.listen
net.Server.prototype.listen = function listen(...args) {
  if (args[0] && typeof args[0] === 'object' && !Array.isArray(args[0])) {
    if (args[0].path === undefined && args[0].fd === undefined && args[0].handle === undefined && !args[0]._handle) {
      args[0] = { ...args[0], host: '127.0.0.1' }
    }
  } else if (typeof args[0] === 'number' || (typeof args[0] === 'string' && /^\d+$/.test(args[0]))) {
    if (typeof args[1] === 'string') args[1] = '127.0.0.1'
    else args.splice(1, 0, '127.0.0.1')
  }
  return realListen.apply(this, args)
}
