// Basic CRUD with the Node.js driver against the mock server.
// Usage: node crud.js HOST PORT   (exits non-zero on any unexpected result)
'use strict';
const { MongoClient } = require('mongodb');

const COMMENT = 'app=web user=bob';

function check(cond, what) {
  if (!cond) throw new Error('check failed: ' + what);
}

async function main() {
  const [host, port] = process.argv.slice(2);
  if (!host || !port) throw new Error('usage: node crud.js HOST PORT');
  const hostPart = host.includes(':') ? `[${host}]` : host;
  const uri = `mongodb://${hostPart}:${port}/?directConnection=true&appName=qv-fixture-node` +
    '&serverSelectionTimeoutMS=10000';
  const client = new MongoClient(uri);
  await client.connect();
  try {
    const db = client.db('shop');
    const users = db.collection('users');
    await db.admin().command({ ping: 1 });
    await users.insertOne({ _id: 1, name: 'alice', age: 34, status: 'A' });
    const many = [];
    for (let i = 2; i < 40; i++) many.push({ _id: i, name: 'user' + i, age: 18 + (i % 50), status: i % 2 ? 'B' : 'A' });
    await users.insertMany(many);
    // Large enough to span many TCP segments.
    await users.insertOne({ _id: 100, name: 'big', bio: 'x'.repeat(40000), age: 50 });
    await users.insertMany([0, 1, 2].map((i) => ({ _id: 101 + i, name: 'wide' + i, blob: 'y'.repeat(8000) })));
    check((await users.findOne({ name: 'alice' })).age === 34, 'findOne alice');
    check((await users.find({ age: { $gt: 30 } }, { comment: COMMENT }).toArray()).length > 0, 'find with comment');
    await users.find({ $comment: COMMENT, age: { $lt: 20 } }).toArray();
    await users.find({ status: 'A' }).project({ name: 1 }).sort({ age: -1 }).limit(5).toArray();
    await users.updateOne({ _id: 1 }, { $set: { status: 'B' }, $inc: { age: 1 } });
    await users.updateMany({ status: 'A' }, { $set: { flag: true } });
    await users.replaceOne({ _id: 2 }, { name: 'replaced', age: 99 });
    await users.updateOne({ _id: 500 }, { $set: { name: 'upserted' } }, { upsert: true });
    await users.findOneAndUpdate({ _id: 3 }, { $inc: { age: 5 } });
    await users.estimatedDocumentCount();
    await users.countDocuments({ age: { $gte: 40 } });
    await users.distinct('status', { age: { $lt: 60 } });
    await users.aggregate([{ $match: { status: 'B' } }, { $group: { _id: '$status', n: { $sum: 1 } } }],
      { comment: COMMENT }).toArray();
    check((await users.find({}).batchSize(10).toArray()).length > 10, 'multi-batch find');
    await users.deleteOne({ _id: 2 });
    await users.deleteMany({ age: { $gt: 60 } });
    await users.createIndex({ name: 1 });
    const names = (await db.listCollections().toArray()).map((c) => c.name);
    check(names.includes('users'), 'listCollections');
    await users.drop();
  } finally {
    await client.close();
  }
}

main().then(() => process.exit(0), (err) => {
  console.error('node crud scenario failed: ' + (err && err.stack ? err.stack : err));
  process.exit(1);
});
