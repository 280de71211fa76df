#!/usr/bin/env python3
"""The floor of the sentence encoder's benchmark: the same network shape
(384 hidden, 6 layers, 12 heads, 1536 intermediate, 30522 pieces), built from
torch's own layers with random weights, on one thread, at 1x16, 1x64 and
32x128 tokens, with the same masked mean and normalisation. Prints sentences
per second. Skipped with a message where torch is not installed."""
import os
import sys
import time

# One thread means one for BLAS too: torch's own setting does not reach
# the OpenBLAS it calls.
os.environ["OPENBLAS_NUM_THREADS"] = "1"
os.environ["OMP_NUM_THREADS"] = "1"

try:
    import torch
    from torch import nn
except ImportError:
    print("semantic torch floor: skipped (python3-torch is not installed)")
    sys.exit(0)

torch.set_num_threads(1)
torch.manual_seed(1)
H, L, HEADS, INTER, VOCAB, POS = 384, 6, 12, 1536, 30522, 512


class Encoder(nn.Module):
    def __init__(self):
        super().__init__()
        self.word = nn.Embedding(VOCAB, H)
        self.position = nn.Embedding(POS, H)
        self.token_type = nn.Embedding(2, H)
        self.norm = nn.LayerNorm(H, eps=1e-12)
        self.layers = nn.ModuleList(
            nn.TransformerEncoderLayer(H, HEADS, INTER, dropout=0.0, activation="gelu", layer_norm_eps=1e-12,
                                       batch_first=True) for _ in range(L))

    def forward(self, ids, mask):
        x = self.norm(self.word(ids) + self.position(torch.arange(ids.shape[1]).unsqueeze(0))
                      + self.token_type(torch.zeros_like(ids)))
        for layer in self.layers:
            x = layer(x, src_key_padding_mask=(mask == 0))
        m = mask.to(torch.float32).unsqueeze(-1)
        pooled = (x * m).sum(1) / m.sum(1)
        return pooled / pooled.pow(2).sum(1, keepdim=True).sqrt()


model = Encoder().eval()
print(f"torch {torch.__version__}, {torch.get_num_threads()} thread")
with torch.no_grad():
    for batch, tokens in [(1, 16), (1, 64), (32, 128)]:
        ids = torch.randint(5, VOCAB, (batch, tokens))
        mask = torch.ones(batch, tokens, dtype=torch.long)
        for _ in range(3):
            model(ids, mask)
        runs, start = 0, time.perf_counter()
        while time.perf_counter() - start < 3.0:
            model(ids, mask)
            runs += 1
        rate = runs * batch / (time.perf_counter() - start)
        print(f"torch floor {batch}x{tokens}: {rate:.1f} sentences/s")
