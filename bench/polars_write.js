// Polars' CSV writer as a peer for bench/compare.sh: builds a frame of
// n_samples UInt8 columns from the binary trace file, then writes it as CSV
// without a header, and prints the seconds writeCSV alone took.
// Usage: node polars_write.js BIN CSV n_traces n_samples
// (nodejs-polars found through NODE_PATH)
const pl = require("nodejs-polars");
const fs = require("fs");

const [bin, csv, nTraces, nSamples] = process.argv.slice(2);
const traces = Number(nTraces);
const samples = Number(nSamples);
const bytes = fs.readFileSync(bin);
const columns = [];
for (let j = 0; j < samples; j++) {
  const column = new Uint8Array(traces);
  for (let i = 0; i < traces; i++) column[i] = bytes[i * samples + j];
  columns.push(pl.Series(`s${j}`, column, pl.UInt8));
}
const frame = pl.DataFrame(columns);
const start = process.hrtime.bigint();
frame.writeCSV(csv, { includeHeader: false });
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
console.log(seconds.toFixed(4));
