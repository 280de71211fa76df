// The rate tab: score a link with tags and an optional review, keep it on
// this device or publish it to the account first, with a live preview.
import { invoke, LOCAL_OWNER } from '../services.js';
import { buildRatingPayload } from '../schema.js';
import { normalizeUrl, getEmbedUrl, errorText } from '../utils.js';

const CONNECT_HINT = 'Connect your account in the Data tab to post';

export function parseTags(text) {
  return text
    .split(',')
    .map((tag) => tag.trim())
    .filter(Boolean);
}

export class RateTab {
  constructor(app) {
    this.app = app;
    this.panel = document.getElementById('panel-rate');
    this.urlInput = document.getElementById('rate-url-input');
    this.scoreInput = document.getElementById('rate-score-input');
    this.scoreVal = document.getElementById('rate-score-val');
    this.tagsInput = document.getElementById('rate-tags-input');
    this.reviewInput = document.getElementById('rate-review-input');
    this.atmoCheckbox = document.getElementById('rate-post-atmo');
    this.atmoLabel = this.panel.querySelector('label[for="rate-post-atmo"]');
    this.submitBtn = document.getElementById('rate-submit-btn');
    this.statusMsg = document.getElementById('rate-status-msg');
    this.previewFrame = document.getElementById('rate-preview-frame');
    this.emptyPreview = document.getElementById('rate-empty-preview');
  }

  mount() {
    this.urlInput.addEventListener('input', () => this.updatePreview());
    this.scoreInput.addEventListener('input', () => {
      this.scoreVal.textContent = this.scoreInput.value;
    });
    this.submitBtn.addEventListener('click', () => this.submitRating());
    this._syncAtmoCheckbox();
  }

  _syncAtmoCheckbox() {
    const connected = Boolean(this.app.atpSession);
    this.atmoCheckbox.disabled = !connected;
    this.atmoLabel.title = connected ? '' : CONNECT_HINT;
  }

  updatePreview() {
    const link = normalizeUrl(this.urlInput.value.trim());
    const embed = link ? getEmbedUrl(link) : null;
    if (embed) {
      this.previewFrame.src = embed;
      this.previewFrame.classList.remove('hidden');
      this.emptyPreview.classList.add('hidden');
    } else {
      this.clearPreview();
    }
  }

  clearPreview() {
    this.previewFrame.classList.add('hidden');
    this.previewFrame.removeAttribute('src');
    this.emptyPreview.classList.remove('hidden');
  }

  prefillUrl(url) {
    this.urlInput.value = url ?? '';
    this.updatePreview();
    this.statusMsg.textContent = '';
    this.panel.scrollTop = 0;
  }

  showStatus(text, isError = false) {
    this.statusMsg.textContent = text;
    this.statusMsg.classList.toggle('status-error', isError);
    this.statusMsg.classList.toggle('status-ok', !isError);
  }

  resetForm() {
    this.urlInput.value = '';
    this.tagsInput.value = '';
    this.reviewInput.value = '';
    this.atmoCheckbox.checked = false;
    this.clearPreview();
  }

  async submitRating() {
    const link = normalizeUrl(this.urlInput.value.trim());
    if (!link) return;
    const enjoyment = parseInt(this.scoreInput.value, 10);
    const tags = parseTags(this.tagsInput.value);
    const reviewText = this.reviewInput.value.trim() || null;
    const isExplicitReview = reviewText !== null;
    const session = this.app.atpSession;
    // A logout disables the box without unticking it: then the rating stays local.
    const publish = this.atmoCheckbox.checked && Boolean(session);
    const rating = { normalizedUrl: link, enjoyment, tags, reviewText, isExplicitReview };

    this.submitBtn.disabled = true;
    try {
      if (publish) {
        let atUri;
        try {
          // Published first, so that only one rating is stored: the public one.
          atUri = await invoke('atp_post_rating', { url: link, enjoyment, tags, reviewText, isExplicitReview });
        } catch (err) {
          this.showStatus(`Atmosphere post failed: ${errorText(err)}`, true);
          return;
        }
        await invoke('post_rating', {
          data: buildRatingPayload({ ...rating, userDid: session.did, isPublic: true, atUri }),
        });
        this.showStatus('Rating saved & posted to atmosphere!');
      } else {
        await invoke('post_rating', {
          data: buildRatingPayload({ ...rating, userDid: LOCAL_OWNER, isPublic: false }),
        });
        this.showStatus('Rating saved!');
      }
      this.resetForm();
      // The list is the data tab's business; its failure is not this rating's.
      Promise.resolve(this.app.dataTab?.renderOwnRatings?.()).catch((err) =>
        console.error('Failed to list own ratings:', err),
      );
    } catch (err) {
      this.showStatus(`Error: ${errorText(err)}`, true);
    } finally {
      this.submitBtn.disabled = false;
    }
  }
}
