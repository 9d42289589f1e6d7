// The local road's own faults: a binary whose path is wrong is said by its
// path, never an unhandled error that ends the script, and the road's
// sandbox goes when the road closes after it.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { exited, LocalRoad } from "../../tools/local-road.mjs";

test("a binary that isn't there is named, and the sandbox is removed", async () => {
  const road = new LocalRoad({ sanitizerEnv: false });
  const missing = join(road.sandbox, "bin", "corvane-test-relay");
  try {
    await assert.rejects(road.startRelay(missing), (e) => {
      assert.equal(e.message, `can't start ${missing}: there is no such file`);
      return true;
    });
    // A child that never started counts as ended, not as a success.
    assert.notEqual(await exited(road.children[0]), 0);
    assert.throws(() => road.installProgram(join(road.sandbox, "bin", "corvane"), road.sandbox), /there is no file .*\/bin\/corvane$/);
  } finally {
    road.close();
  }
  assert.equal(existsSync(road.sandbox), false);
});
