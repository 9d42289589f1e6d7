import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { AckThrottle } from "./ack";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

it("sends the first of a burst at once and only the newest 8 ms later", () => {
  const sent: Array<[number, number]> = [];
  const t = new AckThrottle((seq) => sent.push([Date.now(), seq]), () => Date.now());
  const start = Date.now();
  t.push(1);
  vi.advanceTimersByTime(1);
  t.push(2);
  vi.advanceTimersByTime(1);
  t.push(3);
  vi.advanceTimersByTime(20);
  expect(sent.map(([at, seq]) => [at - start, seq])).toEqual([
    [0, 1],
    [8, 3],
  ]);
});

it("stops without sending what it held", () => {
  const sent: number[] = [];
  const t = new AckThrottle((seq) => sent.push(seq), () => Date.now());
  t.push(1);
  t.push(2);
  t.stop();
  vi.advanceTimersByTime(20);
  expect(sent).toEqual([1]);
});
