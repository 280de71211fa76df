#!/usr/bin/env python3
"""The floor of the sentence encoder's benchmark: torch on one thread, in
32-bit floats, under torch.inference_mode(), with the very weights the
benchmark's model holds (the model.safetensors file named on the command
line), at 1x16, 1x64 and 32x128 tokens, with the same masked mean and
normalisation.

Two plain forward passes are timed and the faster one per shape is the
floor: BERT written out with torch's functional operations (what a model
library runs), and torch's own nn.TransformerEncoderLayer (the post-norm
layer BERT is), which takes torch's fused inference path.

Prints one JSON object per line: {"variant", "batch", "tokens", "rate"}
(sentences per second), then one "floor" line per shape. Skipped with a
message where torch is not installed.

Usage: semantic_torch_floor.py MODEL.safetensors [SECONDS_PER_SHAPE]"""
import json
import os
import struct
import sys
import time

# One thread means one for the BLAS under torch too: torch's own setting
# does not reach every library it calls.
os.environ["OPENBLAS_NUM_THREADS"] = "1"
os.environ["OMP_NUM_THREADS"] = "1"
os.environ["MKL_NUM_THREADS"] = "1"

try:
    import torch
    import torch.nn.functional as F
    from torch import nn
except ImportError:
    print("semantic torch floor: skipped (python3-torch is not installed)")
    sys.exit(0)

SHAPES = [(1, 16), (1, 64), (32, 128)]
HEADS = 12
EPS = 1e-12


def read_safetensors(path):
    with open(path, "rb") as f:
        (length,) = struct.unpack("<Q", f.read(8))
        header = json.loads(f.read(length))
        data = f.read()
    tensors = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        assert info["dtype"] == "F32", name
        start, end = info["data_offsets"]
        t = torch.frombuffer(bytearray(data[start:end]), dtype=torch.float32)
        tensors[name] = t.reshape(info["shape"]).clone()
    return tensors


def pooled(x, mask):
    m = mask.to(torch.float32).unsqueeze(-1)
    p = (x * m).sum(1) / m.sum(1)
    return p / p.pow(2).sum(1, keepdim=True).sqrt()


def embeddings(w, ids):
    positions = torch.arange(ids.shape[1]).unsqueeze(0)
    x = (F.embedding(ids, w["embeddings.word_embeddings.weight"])
         + F.embedding(positions, w["embeddings.position_embeddings.weight"])
         + F.embedding(torch.zeros_like(ids), w["embeddings.token_type_embeddings.weight"]))
    h = x.shape[-1]
    return F.layer_norm(x, (h,), w["embeddings.LayerNorm.weight"], w["embeddings.LayerNorm.bias"], EPS)


class Functional:
    """BERT's forward pass as a model library writes it."""

    def __init__(self, w, layers):
        self.w, self.layers = w, layers

    def __call__(self, ids, mask):
        w = self.w
        x = embeddings(w, ids)
        b, n, h = x.shape
        d = h // HEADS
        bias = (1.0 - mask.to(torch.float32))[:, None, None, :] * torch.finfo(torch.float32).min
        for i in range(self.layers):
            p = f"encoder.layer.{i}."

            def lin(name, t):
                return F.linear(t, w[p + name + ".weight"], w[p + name + ".bias"])

            def heads(t):
                return t.view(b, n, HEADS, d).transpose(1, 2)

            q, k, v = (heads(lin("attention.self." + s, x)) for s in ("query", "key", "value"))
            scores = torch.matmul(q, k.transpose(-1, -2)) / (d ** 0.5) + bias
            ctx = torch.matmul(scores.softmax(-1), v).transpose(1, 2).reshape(b, n, h)
            x = F.layer_norm(x + lin("attention.output.dense", ctx), (h,), w[p + "attention.output.LayerNorm.weight"],
                             w[p + "attention.output.LayerNorm.bias"], EPS)
            inner = F.gelu(lin("intermediate.dense", x))
            x = F.layer_norm(x + lin("output.dense", inner), (h,), w[p + "output.LayerNorm.weight"],
                             w[p + "output.LayerNorm.bias"], EPS)
        return pooled(x, mask)


class Layers(nn.Module):
    """The same network from torch's own encoder layers, the same weights."""

    def __init__(self, w, layers, hidden, inter):
        super().__init__()
        self.w = w
        self.layers = nn.ModuleList(
            nn.TransformerEncoderLayer(hidden, HEADS, inter, dropout=0.0, activation="gelu", layer_norm_eps=EPS,
                                       batch_first=True) for _ in range(layers))
        with torch.no_grad():
            for i, layer in enumerate(self.layers):
                p = f"encoder.layer.{i}."
                a = "attention.self."
                layer.self_attn.in_proj_weight.copy_(torch.cat([w[p + a + s + ".weight"] for s in ("query", "key", "value")]))
                layer.self_attn.in_proj_bias.copy_(torch.cat([w[p + a + s + ".bias"] for s in ("query", "key", "value")]))
                layer.self_attn.out_proj.weight.copy_(w[p + "attention.output.dense.weight"])
                layer.self_attn.out_proj.bias.copy_(w[p + "attention.output.dense.bias"])
                layer.norm1.weight.copy_(w[p + "attention.output.LayerNorm.weight"])
                layer.norm1.bias.copy_(w[p + "attention.output.LayerNorm.bias"])
                layer.linear1.weight.copy_(w[p + "intermediate.dense.weight"])
                layer.linear1.bias.copy_(w[p + "intermediate.dense.bias"])
                layer.linear2.weight.copy_(w[p + "output.dense.weight"])
                layer.linear2.bias.copy_(w[p + "output.dense.bias"])
                layer.norm2.weight.copy_(w[p + "output.LayerNorm.weight"])
                layer.norm2.bias.copy_(w[p + "output.LayerNorm.bias"])
        self.eval()

    def forward(self, ids, mask):
        x = embeddings(self.w, ids)
        for layer in self.layers:
            x = layer(x, src_key_padding_mask=(mask == 0))
        return pooled(x, mask)


def rate(model, batch, tokens, vocab, seconds):
    ids = torch.randint(5, vocab, (batch, tokens))
    mask = torch.ones(batch, tokens, dtype=torch.long)
    for _ in range(3):
        model(ids, mask)
    runs, start = 0, time.perf_counter()
    while time.perf_counter() - start < seconds:
        model(ids, mask)
        runs += 1
    return runs * batch / (time.perf_counter() - start)


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: semantic_torch_floor.py MODEL.safetensors [SECONDS_PER_SHAPE]")
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 3.0
    torch.set_num_threads(1)
    torch.manual_seed(1)
    w = read_safetensors(sys.argv[1])
    layers = 1 + max(int(k.split(".")[2]) for k in w if k.startswith("encoder.layer."))
    vocab, hidden = w["embeddings.word_embeddings.weight"].shape
    inter = w["encoder.layer.0.intermediate.dense.weight"].shape[0]
    print(f"# torch {torch.__version__}, {torch.get_num_threads()} thread", file=sys.stderr)
    variants = {"functional": Functional(w, layers), "encoder_layer": Layers(w, layers, hidden, inter)}
    with torch.inference_mode():
        # Both variants compute the same vectors: a floor that computed
        # something else would not be a floor.
        ids = torch.randint(5, vocab, (2, 9))
        mask = torch.ones(2, 9, dtype=torch.long)
        mask[1, 6:] = 0
        a, b = (v(ids, mask) for v in variants.values())
        assert torch.allclose(a, b, atol=1e-4), (a - b).abs().max()
        for batch, tokens in SHAPES:
            best = 0.0
            for name, model in variants.items():
                r = rate(model, batch, tokens, vocab, seconds)
                best = max(best, r)
                print(json.dumps({"variant": name, "batch": batch, "tokens": tokens, "rate": round(r, 2)}))
            print(json.dumps({"variant": "floor", "batch": batch, "tokens": tokens, "rate": round(best, 2)}))
            sys.stdout.flush()


main()
